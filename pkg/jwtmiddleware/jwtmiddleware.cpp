#include "pkg/jwtmiddleware/jwtmiddleware.h"

#include "pkg/util/zlog/log.h"

namespace jwtmiddleware {

zerr::Result<std::string> FromAuthHeader(const httpx::Request& r) {
  std::string h = r.header.Get("Authorization");
  if (h.empty()) return std::string();
  size_t sp = h.find(' ');
  if (sp == std::string::npos || h.find(' ', sp + 1) != std::string::npos ||
      !httpx::EqualFold(std::string_view(h).substr(0, sp), "bearer"))
    return std::unexpected(zerr::Error::Msg("Authorization header format must be Bearer {token}"));
  return h.substr(sp + 1);
}

void OnError(httpx::ResponseWriter& w, httpx::Request&, const std::string& message) { httpx::Error(w, message, 401); }

JWTMiddleware::JWTMiddleware(Options o) : opts_(std::move(o)) {
  if (!opts_.ErrorHandler) opts_.ErrorHandler = OnError;
  if (!opts_.Extractor) opts_.Extractor = FromAuthHeader;
}

zerr::Error JWTMiddleware::CheckJWT(httpx::ResponseWriter& w, httpx::Request& r) const {
  auto debug = [&](std::string_view line) {
    if (opts_.Debug) zlog::Print(line);
  };
  if (!opts_.EnableAuthOnOptions && r.method == "OPTIONS") return {};

  auto reject = [&](const std::string& msg) {
    opts_.ErrorHandler(w, r, msg);
    return zerr::Error::Msg(msg);
  };
  auto token = opts_.Extractor(r);
  if (!token) {
    debug("Error extracting JWT: " + token.error().text());
    return reject(token.error().text());
  }
  debug("Token extracted");
  if (token->empty()) {
    if (opts_.CredentialsOptional) {
      debug("  No credentials found (CredentialsOptional=true)");
      return {};
    }
    debug("  Error: No credentials found (CredentialsOptional=false)");
    return reject("Required authorization token not found");
  }

  auto parsed = idtoken::Parse(*token, opts_.ValidationKeyGetter);
  if (!parsed) {
    debug("Error parsing token: " + parsed.error().text());
    return reject(parsed.error().text());
  }
  if (!opts_.SigningMethod.empty() && parsed->Alg() != opts_.SigningMethod) {
    std::string msg = "Expected " + opts_.SigningMethod + " signing method but token specified " + parsed->Alg();
    debug("Error validating token algorithm: " + msg);
    return reject(msg);
  }
  if (!parsed->valid) {
    debug("Token is invalid");
    return reject("The token isn't valid");
  }
  debug("JWT: valid, alg " + parsed->Alg() + ", kid " + parsed->Kid());
  r.context[opts_.UserProperty] = std::move(*parsed);
  return {};
}

void JWTMiddleware::HandlerWithNext(httpx::ResponseWriter& w, httpx::Request& r, const httpx::Handler& next) const {
  if (CheckJWT(w, r)) return;
  if (next) next(w, r);
}

httpx::Handler JWTMiddleware::Handler(httpx::Handler inner) const {
  return [self = *this, inner = std::move(inner)](httpx::ResponseWriter& w, httpx::Request& r) {
    self.HandlerWithNext(w, r, inner);
  };
}

httpx::Middleware JWTMiddleware::AsMiddleware() const {
  return [self = *this](httpx::Handler next) { return self.Handler(std::move(next)); };
}

}  // namespace jwtmiddleware
