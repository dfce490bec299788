// The login side of the local identity provider: the tenant root, the
// authorisation endpoint with PKCE (S256), the device-code endpoint, the
// token endpoint with the authorisation-code, device-code and refresh-token
// grants, and scripted answers for tests.
//
// Test switches (under /control):
//   POST /control/script?path=P   body: a JSON list of {"status":N,"body":X};
//        the next requests to P get these answers in order (X: a JSON value,
//        sent as JSON, or a text sent as it is) before P answers normally.
//   POST /control/tokens?badsig=0|1&iat=N&aud=A   ID tokens signed by a key
//        that does not match their kid; ID tokens issued N seconds ahead;
//        access tokens for audience A instead of the requested one.
//   GET  /control/requests   the requests to the login endpoints so far
//        (method, path, content type, connection header, body).
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/httpx/http.h"

namespace zylidp {

class Flows {
 public:
  Flows(std::string dir, std::string clientId) : dir_(std::move(dir)), clientId_(std::move(clientId)) {}
  void SetIssuer(std::string issuer) { issuer_ = std::move(issuer); }
  // Answers the request when it is one of these routes.
  bool Handle(httpx::ResponseWriter& w, httpx::Request& r);
  // A scripted answer for this path, when one is queued.
  bool Scripted(httpx::ResponseWriter& w, const httpx::Request& r);

 private:
  struct Grant {
    std::string challenge, redirect, audience, scope;
  };
  void authorize(httpx::ResponseWriter& w, httpx::Request& r);
  void deviceCode(httpx::ResponseWriter& w, httpx::Request& r);
  void token(httpx::ResponseWriter& w, httpx::Request& r);
  // The answer of a successful grant.
  nlohmann::json issue(const std::string& audience, const std::string& scope, bool withRefresh);
  std::string random(const char* prefix);

  const std::string dir_, clientId_;
  std::string issuer_;
  std::mutex mu_;
  std::map<std::string, Grant> codes_, devices_, refresh_;
  std::map<std::string, std::deque<std::pair<int, nlohmann::json>>> scripts_;
  nlohmann::json requests_ = nlohmann::json::array();
  bool badSig_ = false;
  long iatAhead_ = 0;
  std::string audOverride_;
};

}  // namespace zylidp
