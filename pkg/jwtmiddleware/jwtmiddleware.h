// The bearer-token middleware in front of the REST API: finds the token in
// the "Authorization" header, verifies it with the key function of its
// options, demands the configured signing method, and hands the parsed token
// to later steps in Request::context under UserProperty. Rejections are
// answered 401 in plain text by the error handler.
#pragma once

#include <functional>
#include <string>

#include "pkg/httpx/http.h"
#include "pkg/idtoken/jwt.h"
#include "pkg/util/zerr/error.h"

namespace jwtmiddleware {

using ErrorHandlerFunc = std::function<void(httpx::ResponseWriter&, httpx::Request&, const std::string& message)>;
// Finds the token of a request: "" without error when there is none.
using TokenExtractor = std::function<zerr::Result<std::string>(const httpx::Request&)>;

// The token of "Authorization: Bearer <token>" (scheme in any letter case,
// one space); "Authorization header format must be Bearer {token}" else.
zerr::Result<std::string> FromAuthHeader(const httpx::Request& r);

// 401 with the message as plain text.
void OnError(httpx::ResponseWriter& w, httpx::Request& r, const std::string& message);

struct Options {
  idtoken::KeyFunc ValidationKeyGetter;
  std::string UserProperty = "user";
  ErrorHandlerFunc ErrorHandler = OnError;
  bool CredentialsOptional = false;
  TokenExtractor Extractor = FromAuthHeader;
  // Logs each step (never the token itself).
  bool Debug = false;
  bool EnableAuthOnOptions = false;
  // The only algorithm accepted in the token's header; "" accepts every
  // algorithm the key function's key can verify.
  std::string SigningMethod = "RS256";
};

class JWTMiddleware {
 public:
  explicit JWTMiddleware(Options o);

  // Runs the check; an error means the request was answered (rejected).
  zerr::Error CheckJWT(httpx::ResponseWriter& w, httpx::Request& r) const;
  void HandlerWithNext(httpx::ResponseWriter& w, httpx::Request& r, const httpx::Handler& next) const;
  httpx::Handler Handler(httpx::Handler inner) const;
  // As a step of an httpx chain.
  httpx::Middleware AsMiddleware() const;

  const Options& options() const { return opts_; }

 private:
  Options opts_;
};

}  // namespace jwtmiddleware
