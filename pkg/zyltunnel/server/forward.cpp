#include "pkg/zyltunnel/server/forward.h"

#include <curl/curl.h>

#include <array>
#include <string_view>

#include "pkg/util/curlx/curlx.h"
#include "pkg/util/zurl/zurl.h"
#include "pkg/zyltunnel/server/server.h"

namespace server {

namespace {

// Header fields that belong to one hop and are not passed on.
constexpr std::array<std::string_view, 10> kHopFields = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",    "Content-Length"};

bool HopField(std::string_view name) {
  for (auto h : kHopFields)
    if (httpx::EqualFold(h, name)) return true;
  return false;
}

struct Exchange {
  httpx::ResponseWriter* w;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  bool started = false;
  bool failed = false;

  void Begin() {
    if (started) return;
    started = true;
    for (auto& [k, v] : fields) w->Header().Add(k, v);
    w->WriteHeader(status ? status : 502);
  }
};

std::size_t OnHeader(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue): its own status and fields.
    auto sp = line.find(' ');
    x->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    x->fields.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view k = line.substr(0, colon), v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (!HopField(k)) x->fields.emplace_back(std::string(k), std::string(v));
  }
  return size * n;
}

std::size_t OnBody(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  x->Begin();
  if (x->w->Write(std::string_view(p, size * n))) {
    x->failed = true;
    return 0;
  }
  return size * n;
}

}  // namespace

zerr::Result<std::unique_ptr<Forwarder>> Forwarder::Make(const std::string& url, const share::Logger& log) {
  auto parts = zurl::Split(url);
  std::string host;
  if (!parts.scheme.empty()) {
    host = parts.authority;
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  }
  if (url.find_first_of(" \t\r\n") != std::string::npos || url.find('\x7f') != std::string::npos) {
    return zerr::Fail(zerr::Error::Msg("parse \"" + zurl::Redact(url) + "\": invalid character in URL"));
  }
  if (host.empty()) return zerr::Fail(log.Errorf("Missing protocol ({})", zurl::Redact(url)));
  auto f = std::unique_ptr<Forwarder>(new Forwarder());
  f->base_ = std::string(parts.scheme) + "://" + host;
  f->host_ = host;
  return f;
}

void Forwarder::Serve(httpx::ResponseWriter& w, httpx::Request& r) const {
  curlx::Easy e;
  if (!e) {
    w.WriteHeader(502);
    return;
  }
  CURL* c = e.get();
  Exchange x{.w = &w};
  // The path and query only: a request in absolute form names a host of
  // its own, and its text joined to ours would name yet another one.
  std::string url = base_ + r.rawPath;
  if (r.target.find('?') != std::string::npos) url += "?" + r.rawQuery;
  for (const auto& [k, v] : r.header.All()) {
    if (HopField(k) || httpx::EqualFold(k, "Host")) continue;
    e.AddHeader(k + ": " + v);
  }
  std::string peer = r.remoteAddr.substr(0, r.remoteAddr.rfind(':'));
  if (peer.size() > 1 && peer.front() == '[') peer = peer.substr(1, peer.size() - 2);
  std::string xff = r.header.Get("X-Forwarded-For");
  e.AddHeader("X-Forwarded-For: " + (xff.empty() ? peer : xff + ", " + peer));
  e.AddHeader("Host: " + host_);
  // No "Expect: 100-continue" of our own, no Accept-Encoding added.
  e.AddHeader("Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  if (r.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  auto out = e.Perform();
  if (out.rc != CURLE_OK && !x.started) {
    share::StdLogf("http: proxy error: {}", curl_easy_strerror(out.rc));
    w.WriteHeader(502);
    return;
  }
  x.Begin();
}

}  // namespace server
