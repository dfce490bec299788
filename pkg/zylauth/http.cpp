// HTTPS requests to the identity provider and the probed sites (libcurl),
// form encoding and RFC 3339 times.
#include <curl/curl.h>

#include <cstdio>
#include <ctime>

#include "pkg/util/curlx/curlx.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/zstr/zstr.h"
#include "pkg/zylauth/internal.h"

namespace zylauth::detail {
namespace {

// Answers of the provider are small; a larger one is a fault, not data.
constexpr size_t kMaxBody = 4u << 20;

}  // namespace

zerr::Error ParseProxy(const std::string& value) {
  curlx::GlobalInit();
  CURLU* u = curl_url();
  if (!u) return zerr::Error::Msg("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, value.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* host = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  curl_free(host);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return zerr::Error::Msg("parse \"" + value + "\": " + curl_url_strerror(rc));
  return {};
}

std::string AuthProxy() { return envstore::Get("ZYLVANTA_AUTH0_HTTP_PROXY"); }

zerr::Result<HttpReply> Do(const HttpRequest& r) {
  curlx::Easy e;
  if (!e) return std::unexpected(zerr::Error::Msg("cannot make an HTTP client"));
  CURL* c = e.get();
  curlx::Body body{.limit = kMaxBody};
  if (!r.contentType.empty()) e.AddHeader("Content-Type: " + r.contentType);
  if (r.close) e.AddHeader("Connection: close");
  e.AddHeader("Expect:");
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  // Codes, verifiers and refresh tokens travel in these requests: never
  // in clear text, whatever address a setting names.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.method == "GET" ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!r.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, r.caFile.c_str());
  if (!r.proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, r.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (r.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  if (r.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.c_str());
  }
  auto out = e.Perform(body);
  if (body.tooLarge) return std::unexpected(zerr::Error::Msg(r.method + " \"" + r.url + "\": answer larger than 4 MiB"));
  if (out.rc != CURLE_OK) return std::unexpected(zerr::Error::Msg(r.method + " \"" + r.url + "\": " + out.error));
  return HttpReply{out.status, std::move(body.data)};
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& kv) {
  auto esc = [](std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : zstr::Bytes(s)) {
      if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
        out += static_cast<char>(ch);
      } else if (ch == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[ch >> 4];
        out += hex[ch & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += esc(k) + "=" + esc(v);
  }
  return out;
}

std::string NowRFC3339() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char zone[48];
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return std::string(buf) + zone;
}

zerr::Result<std::int64_t> ParseRFC3339(std::string_view t) {
  auto bad = [&] {
    return std::unexpected(zerr::Error::Msg("parsing time \"" + std::string(t) + "\" as \"2006-01-02T15:04:05Z07:00\": cannot parse"));
  };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > t.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, s;
  if (!digits(0, 4, Y) || t.size() < 20 || t[4] != '-' || !digits(5, 2, M) || t[7] != '-' || !digits(8, 2, D) ||
      (t[10] != 'T' && t[10] != 't') || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, m) || t[16] != ':' ||
      !digits(17, 2, s))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 59) return bad();
  size_t p = 19;
  if (p < t.size() && t[p] == '.') {
    ++p;
    size_t start = p;
    while (p < t.size() && t[p] >= '0' && t[p] <= '9') ++p;
    if (p == start) return bad();
  }
  long off = 0;
  if (p < t.size() && (t[p] == 'Z' || t[p] == 'z')) {
    ++p;
  } else if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
    int oh, om;
    if (!digits(p + 1, 2, oh) || p + 3 >= t.size() || t[p + 3] != ':' || !digits(p + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    off = (oh * 3600L + om * 60L) * (t[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return bad();
  }
  if (p != t.size()) return bad();
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(timegm(&tm)) - off;
}

}  // namespace zylauth::detail
