#include "pkg/idtoken/jwt.h"

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <cmath>

namespace idtoken {
namespace {

struct AlgInfo {
  std::string_view name;
  const EVP_MD* (*md)();
  bool pss;
};

constexpr AlgInfo kAlgs[] = {
    {"RS256", EVP_sha256, false}, {"RS384", EVP_sha384, false}, {"RS512", EVP_sha512, false},
    {"PS256", EVP_sha256, true},  {"PS384", EVP_sha384, true},  {"PS512", EVP_sha512, true},
};

const AlgInfo* findAlg(std::string_view name) {
  for (const auto& a : kAlgs)
    if (a.name == name) return &a;
  return nullptr;
}

zerr::Error malformed(std::string_view what) { return zerr::Error::Msg("Token is malformed: " + std::string(what)); }

int b64val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

zerr::Result<nlohmann::json> decodeObject(std::string_view part, std::string_view what) {
  std::string raw;
  if (!Base64UrlDecode(part, raw)) return std::unexpected(malformed(std::string(what) + " is not base64url"));
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(malformed(std::string(what) + " is not a JSON object"));
  return j;
}

// Whether the time claim is absent or satisfies ok(value); a claim that is
// not a number fails.
zerr::Result<bool> timeClaim(const Token& t, std::string_view name, const std::function<bool(double)>& ok) {
  const nlohmann::json* c = t.Claim(name);
  if (!c) return true;
  if (!c->is_number()) return std::unexpected(malformed("claim " + std::string(name) + " is not a number"));
  return ok(c->get<double>());
}

bool verifySignature(const AlgInfo& alg, EVP_PKEY* key, std::string_view signingInput, std::string_view sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, alg.md(), nullptr, key) == 1;
  if (ok && alg.pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

}  // namespace

std::string Token::Alg() const {
  auto it = header.find("alg");
  return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Token::Kid() const {
  auto it = header.find("kid");
  return it != header.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const nlohmann::json* Token::Claim(std::string_view name) const {
  auto it = claims.find(name);
  return it == claims.end() ? nullptr : &*it;
}

bool IsAcceptedAlg(std::string_view alg) { return findAlg(alg) != nullptr; }

std::string Base64UrlEncode(std::string_view bytes) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = unsigned{static_cast<unsigned char>(bytes[i])} << 16 |
                 unsigned{static_cast<unsigned char>(bytes[i + 1])} << 8 | static_cast<unsigned char>(bytes[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = unsigned{static_cast<unsigned char>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) v |= unsigned{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    if (i + 1 < bytes.size()) out += tbl[(v >> 6) & 63];
  }
  return out;
}

bool Base64UrlDecode(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 == 1) return false;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64val(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero (one canonical text per byte string).
  return (acc & ((1u << bits) - 1)) == 0;
}

zerr::Result<PublicKey> KeyFromCertificateDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) {
    X509_free(cert);
    return std::unexpected(zerr::Error::Msg("x509: malformed certificate"));
  }
  PublicKey key(X509_get_pubkey(cert), EVP_PKEY_free);
  X509_free(cert);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return std::unexpected(zerr::Error::Msg("Key is not a valid RSA public key"));
  if (EVP_PKEY_get_bits(key.get()) < 2048) return std::unexpected(zerr::Error::Msg("RSA key is shorter than 2048 bits"));
  return key;
}

zerr::Result<Token> Parse(std::string_view text, const KeyFunc& keyFunc) {
  size_t d1 = text.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos || text.find('.', d2 + 1) != std::string_view::npos)
    return std::unexpected(malformed("token contains an invalid number of segments"));
  Token t;
  auto header = decodeObject(text.substr(0, d1), "header");
  if (!header) return std::unexpected(header.error());
  t.header = std::move(*header);
  auto claims = decodeObject(text.substr(d1 + 1, d2 - d1 - 1), "claims");
  if (!claims) return std::unexpected(claims.error());
  t.claims = std::move(*claims);

  const AlgInfo* alg = findAlg(t.Alg());
  if (!alg) {
    std::string name = t.Alg();
    return std::unexpected(zerr::Error::Msg("signing method " + (name.empty() ? std::string("(none)") : name) +
                                            " is not accepted"));
  }
  if (!keyFunc) return std::unexpected(zerr::Error::Msg("no key function"));
  auto key = keyFunc(t);
  if (!key) return std::unexpected(key.error());

  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct {
    std::string_view claim;
    std::function<bool(double)> ok;
    std::string_view fail;
    ClaimCode code;
  } checks[] = {
      {"exp", [&](double v) { return now <= v; }, "Token is expired", kExpired},
      {"iat", [&](double v) { return now >= v; }, "Token used before issued", kIssuedInFuture},
      {"nbf", [&](double v) { return now >= v; }, "Token is not valid yet", kNotYetValid},
  };
  for (const auto& c : checks) {
    auto r = timeClaim(t, c.claim, c.ok);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::unexpected(zerr::Error::Msg(std::string(c.fail), c.code));
  }

  std::string sig;
  if (!Base64UrlDecode(text.substr(d2 + 1), sig)) return std::unexpected(malformed("signature is not base64url"));
  if (!verifySignature(*alg, key->get(), text.substr(0, d2), sig))
    return std::unexpected(zerr::Error::Msg("crypto/rsa: verification error"));
  t.valid = true;
  return t;
}

}  // namespace idtoken
