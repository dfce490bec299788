// Signed tokens (JWS compact form): parsing, time claims and RSA signature
// verification with OpenSSL. Only RSA algorithms are known here (RS256/384/
// 512, PS256/384/512): a token naming any other algorithm — "none", or an
// HMAC one that would treat a public certificate as a shared secret — is
// refused before a key is even looked up.
#pragma once

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "pkg/util/zerr/error.h"

namespace idtoken {

using PublicKey = std::shared_ptr<EVP_PKEY>;

// A parsed token. The raw text is not kept: tokens never travel further
// than the check that needs them, and never into a log.
struct Token {
  nlohmann::json header;  // object; `alg` and `kid` are read
  nlohmann::json claims;  // object
  bool valid = false;     // set once the signature and time claims passed

  std::string Alg() const;
  std::string Kid() const;  // "" when absent or not a string
  // A claim, or nullptr when absent.
  const nlohmann::json* Claim(std::string_view name) const;
};

// Supplies the verification key for a parsed (not yet verified) token.
using KeyFunc = std::function<zerr::Result<PublicKey>(const Token&)>;

// Parses and verifies: form, known algorithm, key function (its error text
// is returned unchanged), time claims ("Token is expired", "Token used
// before issued", "Token is not valid yet"), then the signature.
// The time claims' failures carry one of these codes, so that callers
// tell them apart without reading the text.
enum ClaimCode : std::int64_t { kExpired = 1, kIssuedInFuture = 2, kNotYetValid = 3 };
zerr::Result<Token> Parse(std::string_view text, const KeyFunc& key);

// Base64url without padding (the token alphabet).
std::string Base64UrlEncode(std::string_view bytes);
bool Base64UrlDecode(std::string_view text, std::string& out);

// The RSA public key of a DER certificate; fails on anything else or on a
// key shorter than 2048 bits.
zerr::Result<PublicKey> KeyFromCertificateDer(std::string_view der);

// The key's signature algorithms ("RS256", ...): whether alg is one.
bool IsAcceptedAlg(std::string_view alg);

}  // namespace idtoken
