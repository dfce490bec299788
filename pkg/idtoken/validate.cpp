#include "pkg/idtoken/validate.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "pkg/util/curlx/curlx.h"
#include "pkg/util/zlog/log.h"

namespace idtoken {
namespace {

constexpr size_t kMaxKeySet = 1u << 20;

// One GET within the given time.
zerr::Result<std::string> getOnce(const Settings& s, std::chrono::milliseconds budget) {
  curlx::Easy e;
  if (!e) return std::unexpected(zerr::Error::Msg("key set request: cannot make an HTTP client"));
  CURL* c = e.get();
  curlx::Body body{.limit = kMaxKeySet};
  std::string url = s.JwksUrl();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(budget.count(), 1)));
  auto r = e.Perform(body);
  if (body.tooLarge) return std::unexpected(zerr::Error::Msg("Get \"" + url + "\": key set larger than 1 MiB"));
  if (r.rc != CURLE_OK) return std::unexpected(zerr::Error::Msg("Get \"" + url + "\": " + r.error));
  if (r.status != 200)
    return std::unexpected(zerr::Error::Msg("Get \"" + url + "\": unexpected status " + std::to_string(r.status)));
  return std::move(body.data);
}

}  // namespace

zerr::Result<std::string> FetchKeySet(const Settings& s) { return getOnce(s, s.timeout); }

namespace {

// The kept key set of one provider.
struct KeySetCache {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::string provider;              // the key set URL and CA file it came from
  std::optional<std::string> body;   // the last key set fetched
  Clock::time_point bodyAt;          // when it came
  std::optional<Clock::time_point> triedAt;  // the last fetch's start
  std::optional<zerr::Error> failed;         // the last fetch's failure
  bool fetching = false;
};

KeySetCache& keySetCache() {
  static KeySetCache* c = new KeySetCache();  // used until the process ends
  return *c;
}

}  // namespace

zerr::Result<std::string> getPemCert(const Token& t, const Settings& s) {
  using Clock = KeySetCache::Clock;
  auto& c = keySetCache();
  const std::string provider = s.JwksUrl() + "\n" + s.caFile;
  const auto interval = s.keySetInterval;
  std::unique_lock lk(c.mu);
  if (c.provider != provider && !c.fetching) {
    c.provider = provider;
    c.body.reset();
    c.triedAt.reset();
    c.failed.reset();
  }
  auto now = Clock::now();
  bool fresh = c.body && c.provider == provider && now - c.bodyAt < interval;
  if (fresh) {
    auto pem = PemCertFromKeySet(*c.body, t.Kid());
    if (pem) return pem;
  }
  bool mayFetch = c.provider == provider && !c.fetching && (!c.triedAt || now - *c.triedAt >= interval);
  if (!mayFetch) {
    if (c.provider == provider && c.body && (fresh || c.fetching)) return PemCertFromKeySet(*c.body, t.Kid());
    if (c.provider == provider && c.failed) return std::unexpected(*c.failed);
    return std::unexpected(zerr::Error::Msg("Unable to find appropriate key."));
  }
  c.fetching = true;
  c.triedAt = now;
  lk.unlock();
  auto body = FetchKeySet(s);
  lk.lock();
  c.fetching = false;
  if (!body) {
    c.failed = body.error();
    return std::unexpected(body.error());
  }
  c.failed.reset();
  c.body = *body;
  c.bodyAt = Clock::now();
  return PemCertFromKeySet(*body, t.Kid());
}

zerr::Result<std::string> PemCertFromKeySet(std::string_view body, const std::string& kid) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(zerr::Error::Msg("key set: invalid JSON document"));
  if (!doc.is_object()) return std::unexpected(zerr::Error::Msg("key set: document is not an object"));
  std::string cert;
  auto keys = doc.find("keys");
  if (keys != doc.end() && !keys->is_null()) {
    if (!keys->is_array()) return std::unexpected(zerr::Error::Msg("key set: keys is not a list"));
    for (const auto& k : *keys) {
      if (!k.is_object()) return std::unexpected(zerr::Error::Msg("key set: key is not an object"));
      for (const char* f : {"kty", "kid", "use", "n", "e"}) {
        auto it = k.find(f);
        if (it != k.end() && !it->is_null() && !it->is_string())
          return std::unexpected(zerr::Error::Msg(std::string("key set: ") + f + " is not a string"));
      }
      auto x5c = k.find("x5c");
      if (x5c != k.end() && !x5c->is_null()) {
        if (!x5c->is_array()) return std::unexpected(zerr::Error::Msg("key set: x5c is not a list"));
        for (const auto& e : *x5c)
          if (!e.is_string()) return std::unexpected(zerr::Error::Msg("key set: x5c element is not a string"));
      }
      auto kidIt = k.find("kid");
      bool match = !kid.empty() && kidIt != k.end() && kidIt->is_string() && *kidIt == kid;
      if (match && x5c != k.end() && x5c->is_array() && !x5c->empty())
        cert = "-----BEGIN CERTIFICATE-----\n" + (*x5c)[0].get<std::string>() + "\n-----END CERTIFICATE-----";
    }
  }
  if (cert.empty()) return std::unexpected(zerr::Error::Msg("Unable to find appropriate key."));
  return cert;
}

zerr::Result<PublicKey> Validator(const Token& t, const Settings& s) {
  if (!s.invalid.empty()) return std::unexpected(zerr::Error::Msg("identity provider settings: " + s.invalid));
  const nlohmann::json* aud = t.Claim("aud");
  bool audOk = false;
  if (aud && aud->is_string()) {
    audOk = *aud == s.audience;
  } else if (aud && aud->is_array()) {
    for (const auto& a : *aud) audOk = audOk || (a.is_string() && a == s.audience);
  }
  if (!audOk) return std::unexpected(zerr::Error::Msg("Invalid audience."));
  const nlohmann::json* iss = t.Claim("iss");
  if (!iss || !iss->is_string() || *iss != s.issuer) return std::unexpected(zerr::Error::Msg("Invalid issuer."));

  auto pem = getPemCert(t, s);
  if (!pem) return std::unexpected(pem.error());
  return KeyFromPemCert(*pem);
}

zerr::Result<PublicKey> KeyFromPemCert(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----\n", end = "\n-----END CERTIFICATE-----";
  auto invalid = [] { return std::unexpected(zerr::Error::Msg("Invalid Key: Key must be a PEM encoded PKCS1 or PKCS8 key")); };
  if (pem.size() < begin.size() + end.size() || !pem.starts_with(begin) || !pem.ends_with(end)) return invalid();
  std::string_view body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
  // x5c elements are standard (not url) base64.
  unsigned char* der = static_cast<unsigned char*>(OPENSSL_malloc(body.size() + 4));
  int n = der ? EVP_DecodeBlock(der, reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size()))
              : -1;
  if (n < 0 || body.size() % 4 != 0) {
    OPENSSL_free(der);
    return invalid();
  }
  // EVP_DecodeBlock counts the padding bytes as data; drop them.
  size_t len = static_cast<size_t>(n);
  if (body.ends_with("==")) len -= 2;
  else if (body.ends_with("=")) len -= 1;
  auto key = KeyFromCertificateDer(std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  return key;
}

KeyFunc KeyFuncFor(Settings s) {
  return [s = std::move(s)](const Token& t) { return Validator(t, s); };
}

std::optional<Token> ValidateToken(std::string_view token, const Settings& s) {
  auto t = Parse(token, KeyFuncFor(s));
  if (!t) {
    zlog::Printf("Validation failed {}", zlog::Peer(t.error().text()));
    return std::nullopt;
  }
  return std::move(*t);
}

std::optional<Token> ValidateToken(std::string_view token) { return ValidateToken(token, Current()); }

}  // namespace idtoken
