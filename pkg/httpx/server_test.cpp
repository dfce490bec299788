#include "pkg/httpx/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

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
#include <system_error>
#include <thread>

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

namespace {

// Occurrences of a status line in what a connection received.
int Responses(const std::string& all) {
  int n = 0;
  for (size_t at = all.find("HTTP/1."); at != std::string::npos; at = all.find("HTTP/1.", at + 1)) ++n;
  return n;
}

}  // namespace

// Requests whose body two parties could delimit differently: each is
// refused, the connection closed, and the request pipelined behind it
// never answered.
TEST(HttpServer, AmbiguousFramingIsRefusedAndCloses) {
  httpx::Server srv(TestRoutes(nullptr));
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  ASSERT_FALSE(srv.Start());
  const std::string next = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunkedBody = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"Transfer-Encoding and Content-Length", "Transfer-Encoding: chunked\r\nContent-Length: 13\r\n", 400},
      {"Content-Length and Transfer-Encoding", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"no chunked at all", "Transfer-Encoding: gzip\r\n", 400},
      {"unknown coding named like chunked", "Transfer-Encoding: xchunked\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", 400},
      {"chunked then another field", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"coding the server does not decode", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"differing Content-Lengths", "Content-Length: 13\r\nContent-Length: 0\r\n", 400},
      {"differing Content-Length list", "Content-Length: 13, 0\r\n", 400},
      {"Content-Length not a number", "Content-Length: +13\r\n", 400},
  };
  for (const auto& c : cases) {
    Raw one(srv.Port());
    one.Send("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + chunkedBody + next);
    std::string all = one.ReadAll();
    EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << ": " << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(Responses(all), 1) << c.name << ": " << all;
  }
  struct HostCase {
    const char* name;
    std::string request;
  } hosts[] = {
      {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\n\r\n"},
      {"two Host fields", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"Transfer-Encoding in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody},
  };
  for (const auto& c : hosts) {
    Raw one(srv.Port());
    one.Send(c.request + next);
    std::string all = one.ReadAll();
    EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 400") << c.name << ": " << all;
    EXPECT_EQ(Responses(all), 1) << c.name << ": " << all;
  }
  // The well-framed forms still pass, and keep the connection.
  Raw ok(srv.Port());
  ok.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody);
  EXPECT_EQ(ok.Read().body(), "abc");
  ok.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz");
  EXPECT_EQ(ok.Read().body(), "xyz");
  srv.Stop();
}

namespace {

// A route whose check wants "Authorization: yes" and counts what it saw,
// and whose handler echoes the body.
struct CheckedRoute {
  std::shared_ptr<httpx::Router> r = httpx::Router::New();
  std::atomic<int> handled{0};
  CheckedRoute() {
    httpx::Middleware check = [](httpx::Handler next) -> httpx::Handler {
      return [next](httpx::ResponseWriter& w, httpx::Request& req) {
        if (!req.body.empty()) {
          httpx::Error(w, "body read before the check", 500);
          return;
        }
        if (req.header.Get("Authorization") != "yes") {
          httpx::Error(w, "Unauthorized", 401);
          return;
        }
        next(w, req);
      };
    };
    r->PathPrefix("/checked").MaxBody(64u << 20).Checks({check}).Handler([this](httpx::ResponseWriter& w, httpx::Request& req) {
      ++handled;
      (void)w.Write("got " + std::to_string(req.body.size()));
    });
    r->Path("/open").Methods({"POST"}).MaxBody(8).Handler([](httpx::ResponseWriter& w, httpx::Request& req) {
      (void)w.Write(req.body);
    });
  }
};

}  // namespace

// A route's checks see the header alone: a refused request is answered
// before its body is sent (no "100 Continue") and its connection closed; a
// request that passes gets "100 Continue" and its body.
TEST(HttpServer, ChecksRunBeforeTheBodyIsRead) {
  CheckedRoute routes;
  httpx::Server srv(routes.r);
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  ASSERT_FALSE(srv.Start());
  const std::string big = "Content-Length: 52428800\r\n";
  for (std::string expect : {"Expect: 100-continue\r\n", ""}) {
    Raw c(srv.Port());
    c.Send("POST /checked/x HTTP/1.1\r\nHost: x\r\n" + big + expect + "\r\n");
    std::string all = c.ReadAll();
    EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 401") << expect << all;
    EXPECT_EQ(all.find("100 Continue"), std::string::npos) << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
    EXPECT_EQ(Responses(all), 1) << all;
  }
  // The refused body's first bytes already sent do not become a request.
  {
    Raw c(srv.Port());
    c.Send("POST /checked/x HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\nGET /open HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all = c.ReadAll();
    EXPECT_EQ(Responses(all), 1) << all;
  }
  // Passing the check: the interim answer, then the body is read.
  Raw c(srv.Port());
  c.Send("POST /checked/x HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abcde");
  EXPECT_EQ(c.Read().body(), "got 5");
  // A body over the route's limit after the check passed: 413, closed.
  Raw over(srv.Port());
  over.Send("POST /checked/x HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\nContent-Length: 67108865\r\n\r\n");
  EXPECT_EQ(over.ReadAll().substr(0, 12), "HTTP/1.1 413");
  EXPECT_EQ(routes.handled.load(), 1);
  // Routes without checks read the body first, as before.
  c.Send("POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(c.Read().body(), "abc");
  srv.Stop();
}

// Handlers run on a bounded pool: beyond it, and when a worker thread
// cannot be started, a request is answered 503 and its connection stays
// usable. Upgraded websockets and streamed answers leave the pool and the
// connection cap.
TEST(HttpServer, BoundedWorkersAndConnections) {
  std::atomic<bool> failStart{false};
  std::promise<void> entered, gate;
  auto gateFuture = gate.get_future().share();
  auto routes = TestRoutes(nullptr);
  routes->Path("/wait").Handler([&entered, gateFuture](httpx::ResponseWriter& w, httpx::Request&) {
    entered.set_value();
    gateFuture.wait();
    (void)w.Write("waited");
  });
  httpx::ServerOptions o;
  o.maxHandlers = 1;
  o.maxConns = 2;
  o.startThread = [&failStart](zthread::Thread& t, std::function<void()> fn) -> zerr::Error {
    if (failStart) return zerr::Error::Sys(EAGAIN);
    return t.Start(std::move(fn));
  };
  httpx::Server srv(routes, o);
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  ASSERT_FALSE(srv.Start());

  // No worker thread yet, and none can be created: 503, and the same
  // connection goes on once threads start again.
  {
    Raw first(srv.Port());
    failStart = true;
    first.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = first.Read();
    EXPECT_EQ(r.result_int(), 503);
    EXPECT_EQ(r.body(), "http: server busy");
    failStart = false;
    first.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(first.Read().body(), "hello ?");
    EXPECT_EQ(first.ReadAll(), "");
  }

  // A websocket whose handler keeps its worker thread (reading): it counts
  // neither against the one handler nor against the two connections.
  asio::io_context io;
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), srv.Port()});
  ws.handshake("127.0.0.1", "/ws");
  Raw c(srv.Port());
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "hello ?");
  Raw second(srv.Port());
  second.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(second.Read().body(), "hello ?");
  // Two short connections are open: a third is refused.
  {
    Raw third(srv.Port());
    third.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all = third.ReadAll();
    EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 503") << all;
  }

  // The one handler busy: a request on another connection is 503.
  second.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 503);
  gate.set_value();
  EXPECT_EQ(second.Read().body(), "waited");

  ws.write(asio::buffer(std::string("x")));
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), ":x");
  boost::system::error_code ec;
  ws.read(b, ec);  // answers the route's close
  EXPECT_EQ(ec, beast::websocket::error::closed);
  srv.Stop();
}

// TLS connections that end before a session exists (a client speaking
// plain HTTP to the TLS port, one that hangs up mid-handshake, one refused
// over the cap) are closed at once and give their place under the
// connection cap back: a real client is served afterwards. (No handshake
// time-out here: it must not be what ends them.)
TEST(HttpServer, FailedTlsHandshakesFreeTheirConnectionSlot) {
  Cert cert;
  httpx::ServerOptions o;
  o.maxConns = 1;
  o.tlsHandshakeTimeout = std::chrono::milliseconds(0);
  httpx::Server srv(TestRoutes(nullptr), o);
  ASSERT_FALSE(srv.ListenTLS("127.0.0.1:0", cert.crt, cert.key));
  ASSERT_FALSE(srv.Start());
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(cert.crt);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // One request on a fresh TLS connection, which the server then closes.
  auto served = [&](const char* when) {
    beast::ssl_stream<beast::tcp_stream> s(io, ctx);
    beast::get_lowest_layer(s).connect({asio::ip::make_address("127.0.0.1"), srv.Port()});
    boost::system::error_code ec;
    s.handshake(asio::ssl::stream_base::client, ec);
    ASSERT_FALSE(ec) << when << ": " << ec.message();
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/hello?name=tls", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::connection, "close");
    bhttp::write(s, req);
    beast::flat_buffer b;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, b, res);
    EXPECT_EQ(res.body(), "hello tls") << when;
    bhttp::read(s, b, res, ec);  // until the server closes
  };
  for (int round = 0; round < 3; ++round) {
    {
      Raw plain(srv.Port());
      plain.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      plain.ReadAll();
    }
    {
      Raw hangUp(srv.Port());
      hangUp.Send(std::string("\x16\x03\x01\x00\x05\x01", 6));
      hangUp.s.shutdown(tcp::socket::shutdown_send);
      hangUp.ReadAll();
    }
  }
  served("after failed handshakes");
  {
    // The cap taken by a connection that has its session: others are
    // refused, and once it is gone a new client is served.
    beast::ssl_stream<beast::tcp_stream> held(io, ctx);
    beast::get_lowest_layer(held).connect({asio::ip::make_address("127.0.0.1"), srv.Port()});
    held.handshake(asio::ssl::stream_base::client);
    for (int i = 0; i < 3; ++i) {
      Raw over(srv.Port());
      EXPECT_EQ(over.ReadAll(), "");
    }
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/hello", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::connection, "close");
    bhttp::write(held, req);
    beast::flat_buffer b;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(held, b, res);
    boost::system::error_code ec;
    bhttp::read(held, b, res, ec);  // until the server closes
  }
  served("after refusals over the cap");
  srv.Stop();
}

// Every network step has a time-out; each case sets one small and checks
// that the connection is closed by it (Raw::ReadAll fails the test when the
// server keeps a connection open).
TEST(HttpServer, TimeOutsCloseStalledConnections) {
  using namespace std::chrono_literals;
  Cert cert;
  std::promise<zerr::Error> writeResult;
  auto routes = TestRoutes(nullptr);
  routes->Path("/flood").Handler([&writeResult](httpx::ResponseWriter& w, httpx::Request&) {
    std::string block(1 << 20, 'f');
    zerr::Error err;
    for (int i = 0; i < 1024 && !err; ++i) err = w.Write(block);
    writeResult.set_value(err);
  });
  httpx::ServerOptions o;
  o.tlsHandshakeTimeout = o.headerTimeout = o.idleTimeout = o.bodyTimeout = o.writeTimeout = 300ms;
  httpx::Server plain(routes, o);
  ASSERT_FALSE(plain.Listen("127.0.0.1:0"));
  ASSERT_FALSE(plain.Start());
  httpx::Server tls(routes, o);
  ASSERT_FALSE(tls.ListenTLS("127.0.0.1:0", cert.crt, cert.key));
  ASSERT_FALSE(tls.Start());

  struct Case {
    const char* name;
    bool tls;
    std::string send;
    std::string answerFirst;  // the start of what comes before the close
  } cases[] = {
      {"TLS handshake never started", true, "", ""},
      {"header never finished", false, "GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: a", ""},
      {"nothing after a first request", false, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200"},
      {"body never finished", false, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", ""},
  };
  for (const auto& c : cases) {
    Raw one(c.tls ? tls.Port() : plain.Port());
    if (!c.send.empty()) one.Send(c.send);
    std::string all = one.ReadAll();
    EXPECT_EQ(all.substr(0, c.answerFirst.size()), c.answerFirst) << c.name << ": " << all.substr(0, 100);
    if (c.answerFirst.empty()) {
      EXPECT_EQ(all, "") << c.name;
    }
  }
  // A client that never reads: the handler's Write fails instead of
  // blocking its worker for ever.
  Raw stalled(plain.Port());
  stalled.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
  auto f = writeResult.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  zerr::Error err = f.get();
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find("timeout"), std::string::npos) << err.text();
  plain.Stop();
  tls.Stop();
}

// A body trickled in below the least rate loses its connection once the
// grace is over, however steadily its bytes come; a request that no route
// takes is answered at once, its body unread, and the connection closes.
TEST(HttpServer, TrickledBodiesAndBodiesNoRouteTakes) {
  using namespace std::chrono_literals;
  httpx::ServerOptions o;
  o.bodyGrace = 1s;
  o.bodyMinRate = 100;
  httpx::Server srv(TestRoutes(nullptr), o);
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  ASSERT_FALSE(srv.Start());
  {
    Raw c(srv.Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n");
    boost::system::error_code ec;
    for (int i = 0; i < 15 && !ec; ++i) {
      std::this_thread::sleep_for(150ms);
      c.s.write_some(asio::buffer("x", 1), ec);
    }
    EXPECT_EQ(c.ReadAll(), "");
  }
  {
    // Steady enough: answered.
    Raw c(srv.Port());
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n01234567");
    std::this_thread::sleep_for(200ms);
    c.Send("89abcdef");
    EXPECT_EQ(c.Read().body(), "0123456789abcdef");
  }
  for (const char* target : {"/nope", "/hello"}) {
    Raw c(srv.Port());
    c.Send(std::string("POST ") + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    std::string all = c.ReadAll();
    EXPECT_EQ(all.substr(0, 12), std::string(target) == "/nope" ? "HTTP/1.1 404" : "HTTP/1.1 405") << all;
  }
  srv.Stop();
}

// Worker threads that had nothing to run for workerIdle end; the pool
// starts threads again for the next requests.
TEST(HttpServer, IdleWorkerThreadsEnd) {
  using namespace std::chrono_literals;
  std::atomic<int> live{0};
  httpx::ServerOptions o;
  o.workerIdle = 100ms;
  o.startThread = [&live](zthread::Thread& t, std::function<void()> fn) {
    ++live;
    return t.Start([fn = std::move(fn), &live] {
      fn();
      --live;
    });
  };
  std::atomic<int> inside{0};
  std::promise<void> gate;
  auto open = gate.get_future().share();
  auto routes = TestRoutes(nullptr);
  routes->Path("/wait").Handler([&inside, open](httpx::ResponseWriter& w, httpx::Request&) {
    ++inside;
    open.wait();
    (void)w.Write("done");
  });
  httpx::Server srv(routes, o);
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  ASSERT_FALSE(srv.Start());
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<Raw>> cs;
    for (int i = 0; i < 8; ++i) {
      cs.push_back(std::make_unique<Raw>(srv.Port()));
      cs.back()->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    if (round == 0) {
      auto until = std::chrono::steady_clock::now() + 10s;
      while (inside < 8 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(inside.load(), 8);
      EXPECT_GE(live.load(), 8);
      gate.set_value();
    }
    for (auto& c : cs) EXPECT_EQ(c->Read().body(), "done");
    auto until = std::chrono::steady_clock::now() + 10s;
    while (live > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live.load(), 0) << "round " << round;
  }
  srv.Stop();
}

// Bodies read whole are bounded in sum: while one is being read, another
// that would pass the bound is answered 503 unread; once the first is done
// the second goes through.
TEST(HttpServer, BodiesInFlightAreBoundedInSum) {
  httpx::ServerOptions o;
  o.maxBodyMemory = 20;
  httpx::Server srv(TestRoutes(nullptr), o);
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  ASSERT_FALSE(srv.Start());
  Raw first(srv.Port());
  // The interim answer says the first body is being read.
  first.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(first.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  first.Send("01234567");
  {
    Raw second(srv.Port());
    second.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n");
    std::string all = second.ReadAll();
    EXPECT_EQ(all.substr(0, 12), "HTTP/1.1 503") << all;
  }
  first.Send("89abcdef");
  EXPECT_EQ(first.Read().body(), "0123456789abcdef");
  Raw third(srv.Port());
  third.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\nfedcba9876543210");
  EXPECT_EQ(third.Read().body(), "fedcba9876543210");
  srv.Stop();
}
