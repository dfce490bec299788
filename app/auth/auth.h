// Who may use the REST API: the bearer-token middleware as the API mounts
// it, the role check with the policy engine, and the acting user of a
// request. The model and policy are read from the working directory; the
// pair shipped with zyld lies in cmd/server/ (auth_model.conf, policy.csv).
// Tests stand the identity provider in with tools/zylidp, driven through
// tests/idpsupport (LocalIdp).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "pkg/httpx/http.h"
#include "pkg/idtoken/settings.h"
#include "pkg/jwtmiddleware/jwtmiddleware.h"
#include "pkg/rbac/rbac.h"
#include "pkg/util/zerr/error.h"

namespace auth {

inline constexpr const char* kModelFile = "./auth_model.conf";
inline constexpr const char* kPolicyFile = "./policy.csv";

// The middleware with the API's options: RS256 only, token from the
// "Authorization" header, stored under "user", OPTIONS unchecked, keys from
// the provider named by the settings.
jwtmiddleware::JWTMiddleware getAuthMiddleware(const idtoken::Settings& s);

// Builds the policy engine from the two files; on failure logs "Error in
// initializing rbac" and returns the error.
zerr::Result<std::shared_ptr<const rbac::Enforcer>> InitRbac(const std::string& modelFile = kModelFile,
                                                           const std::string& policyFile = kPolicyFile);

// The roles of the verified token under "user": none when there is no
// token or no role claim; the claim when it is a text or a list of texts;
// an error naming the claim's type otherwise.
zerr::Result<std::vector<std::string>> getRole(const httpx::Request& r, const idtoken::Settings& s);

// The roles of a verified token, as getRole reads them from a request.
zerr::Result<std::vector<std::string>> TokenRoles(const idtoken::Token& t, const idtoken::Settings& s);

// Whether any role of the token ("anonymous" without roles) may take the
// method on the path; false on a bad claim, a failing or missing engine.
bool TokenAllowed(const rbac::Enforcer* engine, const idtoken::Token& t, const idtoken::Settings& s,
                  std::string_view path, std::string_view method);

// The role check after the middleware: enforce(role, path, method) for each
// role in claim order ("anonymous" without roles); 500 on a bad claim or an
// engine that is missing or fails ("Error in rbac check"), 403 "forbidded
// access" when no role is allowed. A null engine refuses everything.
httpx::Middleware ZylAuthorizer(std::shared_ptr<const rbac::Enforcer> engine, idtoken::Settings s);

// The token and role checks in front of the API sub-trees, built once at
// start from the process's settings and the policy files in the working
// directory (a policy that does not load makes every request a 500).
std::vector<httpx::Middleware> ApiChecks();

// Fills the acting user. With a verified token: a new ID, the e-mail claim,
// and the id after "|" in `sub`. Without one and with provider "local" (a
// deployment without the identity provider): the JSON user record that
// follows "Bearer" in the "Authorization" header.
zerr::Error getUserFromToken(const httpx::Request& r, model::User& user, std::string_view provider,
                             const idtoken::Settings& s);

}  // namespace auth
