// The token parser and the key set reader. The first byte picks the reader:
// a bearer token (parsed and checked with a fixed RSA key, the one the seed
// tokens are signed with), the identity provider's key set (the
// certificate of key "k1" and its RSA key), a DER certificate, or
// base64url. Besides not crashing: a token is valid only when parsing
// succeeded, and base64url decodes what it encodes.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/idtoken/jwt.h"
#include "pkg/idtoken/validate.h"
#include "pkg/util/zlog/log.h"

namespace {

const char kPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAlkwVQz9+FcRJVMuFMIhU\n"
    "cl9yrDp6HlawoiSe71GDZiNfUN+DSkW7AEMOepDboKvTKX4ZS/HDFGYrIebAQM0k\n"
    "G+MhPCGeuzBBiEU33jxXCtfLG6dPn4iGxzBw0BScGJfo4NqKqstwumcnxVElYTJy\n"
    "NI6MTUKHDQQ37qXqus4NG5KUJzUnnpvoJl5KfJKpFncsYv4Zz/qOlJKWkBQl5qpy\n"
    "YPr3UjcleGpeFkQkJ0A31QMZQOSmO649MOCHa8eS9q3moD4/+R1UDPiTubcP7tAG\n"
    "adWzFbL01rJTK53E4puodMOecsI7jHIEaXLZf6sJuZLC0bdtt7Ujwu9kDbAZUhtf\n"
    "8wIDAQAB\n"
    "-----END PUBLIC KEY-----\n";

idtoken::PublicKey Key() {
  static const idtoken::PublicKey key = [] {
    zlog::SetOutputFile("/dev/null");
    BIO* b = BIO_new_mem_buf(kPublicKey, -1);
    EVP_PKEY* k = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return idtoken::PublicKey(k, EVP_PKEY_free);
  }();
  return key;
}

void Token(std::string_view text) {
  auto t = idtoken::Parse(text, [](const idtoken::Token& t) -> zerr::Result<idtoken::PublicKey> {
    (void)t.Alg();
    (void)t.Kid();
    (void)t.Claim("aud");
    return Key();
  });
  if (t) {
    FUZZ_CHECK(t->valid);
    FUZZ_CHECK(idtoken::IsAcceptedAlg(t->Alg()));
  }
}

void KeySet(std::string_view text) {
  auto pem = idtoken::PemCertFromKeySet(text, "k1");
  if (pem) (void)idtoken::KeyFromPemCert(*pem);
}

void Certificate(std::string_view text) {
  if (auto k = idtoken::KeyFromCertificateDer(text)) FUZZ_CHECK(*k != nullptr);
}

void Base64(std::string_view text) {
  std::string out;
  if (idtoken::Base64UrlDecode(text, out)) {
    std::string back;
    FUZZ_CHECK(idtoken::Base64UrlDecode(idtoken::Base64UrlEncode(out), back) && back == out);
  }
  std::string again;
  FUZZ_CHECK(idtoken::Base64UrlDecode(idtoken::Base64UrlEncode(text), again) && again == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: Token(text); break;
    case 1: KeySet(text); break;
    case 2: Certificate(text); break;
    default: Base64(text); break;
  }
  return 0;
}
