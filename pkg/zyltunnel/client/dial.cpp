#include "pkg/zyltunnel/client/dial.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>

#include "pkg/birpc/wetsock/tls_buffers.h"
#include "pkg/util/zurl/zurl.h"
#include "pkg/zyltunnel/share/remote.h"

namespace client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string Url::Hostname() const {
  if (!host.empty() && host.front() == '[') return host.substr(1, host.find(']') - 1);
  return host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
}

std::string Url::Port() const {
  auto rb = host.rfind(']');
  auto colon = host.rfind(':');
  if (colon == std::string::npos || (rb != std::string::npos && colon < rb)) return "";
  return host.substr(colon + 1);
}

std::string Url::String() const {
  std::string s = scheme + "://";
  if (user) {
    s += *user;
    if (pass) s += ":" + *pass;
    s += "@";
  }
  return s + host + path;
}


namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back(static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

zerr::Error BadURL(std::string_view text, std::string_view why) {
  return zerr::Error::Msg("parse \"" + zurl::Redact(text) + "\": " + std::string(why));
}

}  // namespace

zerr::Result<Url> ParseURL(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return zerr::Fail(BadURL(text, "net/url: invalid control character in URL"));
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '%' && (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])))
      return zerr::Fail(BadURL(text, "invalid URL escape \"" + std::string(text.substr(i, 3)) + "\""));
  auto parts = zurl::Split(text);
  if (parts.scheme.empty()) return zerr::Fail(BadURL(text, "missing protocol scheme"));
  Url u;
  u.scheme = std::string(parts.scheme);
  if (!std::isalpha(static_cast<unsigned char>(u.scheme[0]))) return zerr::Fail(BadURL(text, "first path segment in URL cannot contain colon"));
  for (char& c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return zerr::Fail(BadURL(text, "first path segment in URL cannot contain colon"));
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view auth = parts.authority;
  u.path = std::string(parts.rest);
  if (auto hash = u.path.find('#'); hash != std::string::npos) u.path.resize(hash);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auth = auth.substr(at + 1);
    auto colon = info.find(':');
    // Escapes were checked above: every "%" has two hex digits.
    u.user = Unescape(info.substr(0, colon));
    if (colon != std::string_view::npos) u.pass = Unescape(info.substr(colon + 1));
  }
  u.host = std::string(auth);
  std::string port = u.Port();
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return zerr::Fail(BadURL(text, "invalid port \":" + port + "\" after host"));
  if (!u.host.empty() && u.host.front() == '[' && u.host.find(']') == std::string::npos)
    return zerr::Fail(BadURL(text, "missing ']' in host"));
  return u;
}

namespace {

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string HostPort(const Url& u, std::string_view defPort) {
  std::string port = u.Port();
  std::string host = u.Hostname();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + (port.empty() ? std::string(defPort) : port);
}

std::string Target(const Url& u) {
  if (u.path.empty() || u.path.front() == '?') return "/" + u.path;
  return u.path;
}

template <class WS>
void SetHeaders(WS& ws, std::chrono::milliseconds timeout, std::vector<std::pair<std::string, std::string>> headers) {
  ws.read_message_max(wetsock::kReadMessageMax);
  auto to = websocket::stream_base::timeout::suggested(beast::role_type::client);
  to.handshake_timeout = timeout;
  ws.set_option(to);
  ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  ws.auto_fragment(false);
  ws.write_buffer_bytes(256 << 10);
}

std::string DialText(const std::string& addr, const beast::error_code& ec, std::string_view op = "connect") {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return "dial tcp " + addr + ": " + std::string(op) + ": " + m;
}

asio::awaitable<zerr::Error> PlainSteps(websocket::stream<beast::tcp_stream>& ws, const PlainDial& d, const Url& u) {
  auto ex = co_await asio::this_coro::executor;
  std::string server = HostPort(u, u.scheme == "wss" ? "443" : "80");
  std::string first = d.proxy ? HostPort(*d.proxy, "80") : server;
  Url firstUrl;
  firstUrl.host = first;
  tcp::resolver resolver(ex);
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(d.handshakeTimeout);
  auto [rec, results] = co_await resolver.async_resolve(firstUrl.Hostname(), firstUrl.Port(), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return zerr::Error::Msg(DialText(first, rec, "lookup"));
  auto [cec, ep] = co_await lowest.async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return zerr::Error::Msg(DialText(first, cec));
  if (d.proxy) {
    http::request<http::empty_body> req{http::verb::connect, server, 11};
    req.set(http::field::host, server);
    if (d.proxy->user) {
      std::string cred = *d.proxy->user + ":" + d.proxy->pass.value_or("");
      req.set(http::field::proxy_authorization, "Basic " + Base64(cred));
    }
    auto [wec, wn] = co_await http::async_write(lowest, req, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return zerr::Error::Msg("proxy: " + wec.message());
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> p;
    p.skip(true);
    auto [hec, hn] = co_await http::async_read_header(lowest, buf, p, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return zerr::Error::Msg("proxy: " + hec.message());
    if (p.get().result_int() != 200) {
      std::string reason(p.get().reason());
      co_return zerr::Error::Msg(reason.empty() ? std::to_string(p.get().result_int()) : reason);
    }
  }
  lowest.expires_never();
  std::vector<std::pair<std::string, std::string>> headers{{"Sec-WebSocket-Protocol", std::string(share::kSubprotocol)}};
  if (!d.hostHeader.empty()) headers.emplace_back("Host", d.hostHeader);
  SetHeaders(ws, d.handshakeTimeout, std::move(headers));
  auto [wsec] = co_await ws.async_handshake(server, Target(u), asio::as_tuple(asio::use_awaitable));
  if (wsec) co_return zerr::Error::Msg("websocket: " + wsec.message());
  co_return zerr::Error{};
}

}  // namespace

zerr::Result<std::shared_ptr<wetsock::Conn>> DialPlain(asio::io_context& ioc, const PlainDial& d) {
  auto u = ParseURL(d.url);
  if (!u) return zerr::Fail(u.error());
  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(asio::make_strand(ioc));
  auto err = asio::co_spawn(ws->get_executor(), PlainSteps(*ws, d, *u), asio::use_future).get();
  if (err) return zerr::Fail(err);
  auto c = wetsock::FromPlain(std::move(ws));
  c->SetWriteStall(std::chrono::seconds(60));
  return c;
}

namespace {

using TlsWs = wetsock::TlsWs;

asio::awaitable<zerr::Error> TlsSteps(TlsWs& ws, const Url& u, bool* handshake) {
  auto ex = co_await asio::this_coro::executor;
  std::string addr = HostPort(u, u.scheme == "wss" ? "443" : "80");
  std::string host = u.Hostname();
  Url hp;
  hp.host = addr;
  tcp::resolver resolver(ex);
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(std::chrono::seconds(45));
  auto [rec, results] = co_await resolver.async_resolve(host, hp.Port(), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return zerr::Error::Msg(DialText(addr, rec, "lookup"));
  auto [cec, ep] = co_await lowest.async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return zerr::Error::Msg(DialText(addr, cec));
  // SSL_set_tlsext_host_name, without the macro's C cast.
  if (!SSL_ctrl(ws.next_layer().native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                const_cast<char*>(host.c_str())))
    co_return zerr::Error::Msg("tls: cannot set the server name");
  auto [tec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tec) co_return zerr::Error::Msg("tls: " + tec.message());
  lowest.expires_never();
  *handshake = true;
  SetHeaders(ws, std::chrono::seconds(45),
             {{"Origin", addr},
              {"Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits, x-webkit-deflate-frame"},
              {"Sec-WebSocket-Protocol", std::string(share::kSubprotocol)}});
  auto [hec] = co_await ws.async_handshake(addr, Target(u), asio::as_tuple(asio::use_awaitable));
  if (hec) co_return zerr::Error::Msg("websocket: " + hec.message());
  co_return zerr::Error{};
}

}  // namespace

zerr::Result<std::shared_ptr<wetsock::Conn>> DialTLS(asio::io_context& ioc, const Url& url, bool* handshake) {
  *handshake = false;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code ec;
  ctx->set_verify_mode(asio::ssl::verify_peer);
  ctx->set_default_verify_paths(ec);
  if (ec) return zerr::Fail(zerr::Error::Msg("tls: loading trusted roots: " + ec.message()));
  ctx->set_verify_callback(asio::ssl::host_name_verification(url.Hostname()));
  // AES-128-GCM first (the server takes the client's order): the tunnel's
  // bytes are sealed twice, by SSH inside and TLS outside, and AES-128 costs
  // less per byte than AES-256, OpenSSL's first choice.
  ::SSL_CTX_set_ciphersuites(ctx->native_handle(),
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  auto ws = std::make_unique<TlsWs>(asio::make_strand(ioc), *ctx);
  auto err = asio::co_spawn(ws->get_executor(), TlsSteps(*ws, url, handshake), asio::use_future).get();
  if (err) return zerr::Fail(err);
  // The tunnel's own connection, kept for its life: the socket is read in
  // large pieces rather than a TLS record at a time, and the record
  // buffers stay (as for every connection wetsock::Dial makes).
  batchio::Under(*ws)->read_buffering(true);
  wetsock::KeepTlsBuffers(*ws);
  auto c = wetsock::FromTls(std::move(ws), ctx);
  c->SetWriteStall(std::chrono::seconds(60));
  return c;
}

}  // namespace client
