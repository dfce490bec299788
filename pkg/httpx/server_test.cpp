#include "pkg/httpx/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "pkg/httpx/websocket.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A raw client connection: write bytes, read what comes.
struct Raw {
  asio::io_context io;
  tcp::socket s{io};
  explicit Raw(std::uint16_t port) { s.connect({asio::ip::make_address("127.0.0.1"), port}); }
  void Send(std::string_view b) { asio::write(s, asio::buffer(b)); }
  // Reads one response (Beast parser; chunked bodies are joined).
  bhttp::response<bhttp::string_body> Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.skip(head);
    p.body_limit(1 << 30);
    bhttp::read(s, buf, p);
    return p.release();
  }
  // Reads through the first occurrence of delim; returns everything up to it.
  std::string ReadUntil(const std::string& delim) {
    for (;;) {
      std::string have = beast::buffers_to_string(buf.data());
      size_t at = have.find(delim);
      if (at != std::string::npos) {
        buf.consume(at + delim.size());
        return have.substr(0, at + delim.size());
      }
      size_t n = s.read_some(buf.prepare(4096));
      buf.commit(n);
    }
  }
  std::string ReadAll() {
    boost::system::error_code ec;
    std::string out = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    char b[4096];
    for (;;) {
      // Bounded: a connection the server leaves open fails the test.
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) {
        ADD_FAILURE() << "the server did not close the connection";
        break;
      }
      size_t n = s.read_some(asio::buffer(b), ec);
      if (ec) break;
      out.append(b, n);
    }
    return out;
  }
  beast::flat_buffer buf;
};

std::string TmpDir() {
  std::string t = (std::filesystem::temp_directory_path() / "httpx_XXXXXX").string();
  return ::mkdtemp(t.data());
}

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
struct Cert {
  std::string dir, crt, key;
  Cert() : dir(TmpDir()), crt(dir + "/new.crt"), key(dir + "/new.key") {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                      key + " -out " + crt + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  ~Cert() { std::filesystem::remove_all(dir); }
};

std::shared_ptr<httpx::Router> TestRoutes(std::promise<void>* streamGate) {
  auto r = httpx::Router::New();
  r->Path("/hello").Methods({"GET", "HEAD"}).Handler([](httpx::ResponseWriter& w, httpx::Request& req) {
    w.Header().Set("X-Remote-Ok", req.remoteAddr.starts_with("127.0.0.1:") ? "yes" : "no");
    (void)w.Write("hello " + req.Query("name").value_or("?"));
  });
  r->Path("/echo").Methods({"POST"}).MaxBody(16).Handler([](httpx::ResponseWriter& w, httpx::Request& req) {
    w.Header().Set("Content-Type", "application/octet-stream");
    (void)w.Write(req.body);
  });
  // Bodies of a declared length that the handler does not keep to.
  r->Path("/short").Handler([](httpx::ResponseWriter& w, httpx::Request&) {
    w.Header().Set("Content-Length", "100000");
    (void)w.Write(std::string(40000, 'a'));
  });
  r->Path("/long").Handler([](httpx::ResponseWriter& w, httpx::Request&) {
    w.Header().Set("Content-Length", "10");
    (void)w.Write(std::string(40000, 'b'));
  });
  r->Path("/stream").Handler([streamGate](httpx::ResponseWriter& w, httpx::Request&) {
    (void)w.Write("line 1\n");
    (void)w.Flush();
    if (streamGate) streamGate->get_future().wait();  // the client saw line 1 before line 2 exists
    (void)w.Write("line 2\n");
    (void)w.Flush();
  });
  r->Path("/throw").Handler([](httpx::ResponseWriter&, httpx::Request&) { throw std::runtime_error("boom"); });
  r->Path("/ws").Handler([](httpx::ResponseWriter& w, httpx::Request& req) {
    httpx::UpgradeOptions o;
    o.subprotocols = {"zyltunnel-v3", "other"};
    o.checkOrigin = httpx::AnyOrigin;
    auto up = httpx::Upgrade(w, req, o);
    if (!up) return;
    // Echo one message back with the chosen protocol in front, blocking on
    // this worker thread as a route that owns the stream may.
    std::visit(
        [&](auto& ws) {
          beast::flat_buffer b;
          boost::system::error_code ec;
          ws->read(b, ec);
          if (ec) return;
          ws->text(true);
          ws->write(asio::buffer(up->subprotocol + ":" + beast::buffers_to_string(b.data())), ec);
          ws->close(beast::websocket::close_code::normal, ec);
        },
        up->ws);
  });
  return r;
}

}  // namespace

TEST(HttpServer, PlainRequestsKeepAliveLimitsAndErrors) {
  auto srv = std::make_unique<httpx::Server>(TestRoutes(nullptr));
  ASSERT_FALSE(srv->Listen("127.0.0.1:0"));
  ASSERT_FALSE(srv->Start());
  Raw c(srv->Port());

  // Two requests on one connection.
  c.Send("GET /hello?name=a%20b HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "hello a b");
  EXPECT_EQ(r[bhttp::field::content_length], "9");
  EXPECT_EQ(r[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(r["X-Remote-Ok"], "yes");
  EXPECT_FALSE(r[bhttp::field::date].empty());
  c.Send("HEAD /hello?name=a%20b HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.Read(true);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r[bhttp::field::content_length], "9");
  c.Send("GET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.Read();
  EXPECT_EQ(r.result_int(), 404);
  EXPECT_EQ(r.body(), "404 page not found\n");
  c.Send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  r = c.Read();
  EXPECT_EQ(r.result_int(), 405);
  EXPECT_EQ(r.body(), "");
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
  r = c.Read();
  EXPECT_EQ(r.body(), "abcde");
  // Expect: 100-continue gets its interim answer before the body is sent.
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("xyz");
  r = c.Read();
  EXPECT_EQ(r.body(), "xyz");
  // A handler that throws: 500, the server goes on.
  c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.Read();
  EXPECT_EQ(r.result_int(), 500);

  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"body over the route's limit", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", "HTTP/1.1 413"},
      {"chunked body over the limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"garbage", "NOT HTTP\r\n\r\n", "HTTP/1.1 400"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"HTTP/1.0 closes", "GET /hello HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},
      {"Connection: close", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"body shorter than declared", "GET /short HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
      {"lower-case method", "get /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 405"},
  };
  for (const auto& k : cases) {
    Raw one(srv->Port());
    one.Send(k.request);
    std::string all = one.ReadAll();  // the server closes the connection
    EXPECT_EQ(all.substr(0, k.statusLine.size()), k.statusLine) << k.name << ": " << all.substr(0, 200);
  }
  // HEAD of a streamed body sends none of it and keeps the connection.
  c.Send("HEAD /short HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.Read(true);
  EXPECT_EQ(r[bhttp::field::content_length], "100000");
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "hello ?");
  // A body longer than declared is cut at its length, and the connection ends.
  Raw longer(srv->Port());
  longer.Send("GET /long HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all = longer.ReadAll();
  auto body = all.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(all.size() - body - 4, 10u);
  EXPECT_EQ(all.find("bbbbbbbbbbb"), std::string::npos);
  srv->Stop();
}

TEST(HttpServer, StreamsChunksAsTheHandlerFlushes) {
  std::promise<void> gate;
  httpx::Server srv(TestRoutes(&gate));
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  ASSERT_FALSE(srv.Start());
  Raw c(srv.Port());
  c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.ReadUntil("line 1\n\r\n");
  EXPECT_NE(first.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\n\r\n7\r\nline 1\n\r\n"), std::string::npos) << first;
  gate.set_value();
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"), "7\r\nline 2\n\r\n0\r\n\r\n");
}

TEST(HttpServer, ListenErrors) {
  httpx::Server a(httpx::NotFoundHandler());
  ASSERT_FALSE(a.Listen("127.0.0.1:0"));
  std::string addr = "127.0.0.1:" + std::to_string(a.Port());
  httpx::Server b(httpx::NotFoundHandler());
  EXPECT_EQ(b.Listen(addr).text(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_EQ(b.ListenTLS("127.0.0.1:0", "/nonexistent/new.crt", "/nonexistent/new.key").text(),
            "open /nonexistent/new.crt: no such file or directory");
  std::string dir = TmpDir();
  std::string bad = dir + "/bad.crt";
  FILE* f = std::fopen(bad.c_str(), "w");
  std::fputs("not a certificate\n", f);
  std::fclose(f);
  EXPECT_TRUE(b.ListenTLS("127.0.0.1:0", bad, bad));
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(b.Listen("nohost"));
  EXPECT_TRUE(b.Start()) << "not listening";
}

TEST(HttpServer, TlsAndWebSocketUpgrade) {
  Cert cert;
  httpx::Server tlsSrv(TestRoutes(nullptr));
  ASSERT_FALSE(tlsSrv.ListenTLS("127.0.0.1:0", cert.crt, cert.key));
  ASSERT_FALSE(tlsSrv.Start());
  httpx::Server plainSrv(TestRoutes(nullptr));
  ASSERT_FALSE(plainSrv.Listen("127.0.0.1:0"));
  ASSERT_FALSE(plainSrv.Start());

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(cert.crt);
  ctx.set_verify_mode(asio::ssl::verify_peer);

  // HTTPS request, verified against the test certificate.
  {
    beast::ssl_stream<beast::tcp_stream> s(io, ctx);
    beast::get_lowest_layer(s).connect({asio::ip::make_address("127.0.0.1"), tlsSrv.Port()});
    s.handshake(asio::ssl::stream_base::client);
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/hello?name=tls", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(s, req);
    beast::flat_buffer b;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, b, res);
    EXPECT_EQ(res.body(), "hello tls");
  }
  // Websocket over TLS: sub-protocol chosen by the route's preference.
  {
    beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, ctx);
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), tlsSrv.Port()});
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& r) {
      r.set(bhttp::field::sec_websocket_protocol, "other, zyltunnel-v3");
      r.set(bhttp::field::origin, "https://elsewhere.example");
    }));
    beast::websocket::response_type res;
    ws.handshake(res, "127.0.0.1", "/ws");
    EXPECT_EQ(res[bhttp::field::sec_websocket_protocol], "zyltunnel-v3");
    ws.write(asio::buffer(std::string("ping")));
    beast::flat_buffer b;
    ws.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), "zyltunnel-v3:ping");
  }
  // Plain websocket without a sub-protocol.
  {
    beast::websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), plainSrv.Port()});
    beast::websocket::response_type res;
    ws.handshake(res, "127.0.0.1", "/ws");
    EXPECT_EQ(res[bhttp::field::sec_websocket_protocol], "");
    ws.write(asio::buffer(std::string("x")));
    beast::flat_buffer b;
    ws.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), ":x");
  }
  // A plain request to the websocket route is refused by the upgrade.
  {
    Raw c(plainSrv.Port());
    c.Send("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.Read();
    EXPECT_EQ(r.result_int(), 400);
    EXPECT_EQ(r.body(), "Bad Request\n");
  }
  // Plain HTTP to the TLS listener fails the handshake, the server goes on.
  {
    Raw c(tlsSrv.Port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    (void)c.ReadAll();
  }
  tlsSrv.Stop();
  plainSrv.Stop();
}

TEST(HttpServer, StopEndsServeAndOpenConnections) {
  auto srv = std::make_shared<httpx::Server>(TestRoutes(nullptr));
  ASSERT_FALSE(srv->Listen("127.0.0.1:0"));
  auto served = std::async(std::launch::async, [srv] { return srv->Serve(); });
  Raw idle(srv->Port());  // a connection that never sends a request
  idle.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  (void)idle.Read();
  srv->Stop();
  EXPECT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(served.get());
  EXPECT_EQ(httpx::DetectContentType("<!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(httpx::DetectContentType(std::string("\0\1", 2)), "application/octet-stream");
}
