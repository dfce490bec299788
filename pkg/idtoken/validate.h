// The token check that the API middleware, the session hub and the tunnel
// server share: audience and issuer, the provider's certificate for the
// token's `kid` from its key set (JWKS), time claims and signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/idtoken/jwt.h"
#include "pkg/idtoken/settings.h"
#include "pkg/util/zerr/error.h"

namespace idtoken {

// GETs the key set of the provider: verified TLS (the settings' CA bundle
// or the system roots), HTTPS only, no redirects, a body of at most 1 MiB,
// and a status of 200, within settings.timeout. One request per call, never
// retried.
zerr::Result<std::string> FetchKeySet(const Settings& s);

// The certificate (PEM, body on one line) of the key set's last key whose
// `kid` equals the token's and whose `x5c` is not empty; "Unable to find
// appropriate key." when there is none.
//
// The key set is kept per process (and provider) for
// settings.keySetInterval: a check within it uses the kept set. A check
// that finds the set older, or missing its kid, fetches anew, but at most
// one fetch is under way at a time and fetches start at least an interval
// apart; a check that may not fetch answers from what is kept (the set
// being refreshed, or the last fetch's failure) at once, never waiting.
// So tokens with unknown key ids cost the provider one fetch per interval
// and pin no threads, and a key the provider removed stops validating one
// interval (plus a fetch) later.
zerr::Result<std::string> getPemCert(const Token& t, const Settings& s);
// The same for a key set already fetched (body) and a token's kid.
zerr::Result<std::string> PemCertFromKeySet(std::string_view body, const std::string& kid);
// The RSA key of a certificate in the form getPemCert gives; any other text
// is "Invalid Key: Key must be a PEM encoded PKCS1 or PKCS8 key".
zerr::Result<PublicKey> KeyFromPemCert(std::string_view pem);

// The key function of every check: "Invalid audience.", "Invalid issuer.",
// then the RSA key of getPemCert's certificate.
zerr::Result<PublicKey> Validator(const Token& t, const Settings& s);
KeyFunc KeyFuncFor(Settings s);

// Checks a token with any accepted RSA algorithm. A failure is logged as
// "Validation failed <error>" and gives nullopt; success gives the parsed
// token, whose claims the caller may read.
std::optional<Token> ValidateToken(std::string_view token, const Settings& s);
// The same with the process's settings (Current()).
std::optional<Token> ValidateToken(std::string_view token);

}  // namespace idtoken
