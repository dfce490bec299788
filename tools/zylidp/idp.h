// A local identity provider for tests: a test CA, a TLS certificate for
// 127.0.0.1/localhost, RSA signing keys whose certificates it publishes as
// a key set (JWKS with kid and x5c), and token minting.
//
// Files under the provider's directory:
//   ca.pem                 the test CA (trust it to reach the provider)
//   tls.pem, tls.key       the HTTPS certificate and key
//   keys/<kid>.pem/.key    signing certificates and keys; "key-1" and
//                          "key-2" are published, "rogue" is not
//   issuer                 the issuer URL, written by `serve`
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace zylidp {

inline const std::vector<std::string> kPublishedKids = {"key-1", "key-2"};
inline const std::vector<std::string> kAllKids = {"key-1", "key-2", "rogue"};

// Creates what is missing under dir (which is created too).
zerr::Error EnsureMaterial(const std::string& dir);

// The key set document of the published keys.
zerr::Result<std::string> JwksDocument(const std::string& dir);

struct MintOptions {
  std::string alg = "RS256";  // RS256, RS384, RS512, PS256, or HS256 (the
                              // HMAC secret is the kid's certificate as the
                              // verifier would build it: a negative case)
  std::string kid = "key-1";  // header kid
  std::string signWith;       // key name; "" = kid
  std::optional<std::string> iss;  // nullopt = omit
  std::vector<std::string> aud;    // empty = omit; one = a string; more = a list
  std::optional<std::string> sub;
  nlohmann::json claims = nlohmann::json::object();  // more claims (override the above)
  // Unix seconds; nullopt = omit.
  std::optional<std::int64_t> exp, iat, nbf;
};

zerr::Result<std::string> Mint(const std::string& dir, const MintOptions& o);

// "+N"/"-N" seconds from now, or absolute Unix seconds.
std::optional<std::int64_t> ParseTime(const std::string& text);

}  // namespace zylidp
