#include "app/auth/auth.h"

#include "app/api/api.h"
#include "pkg/idtoken/validate.h"
#include "pkg/util/zjson/json.h"
#include "pkg/util/zlog/log.h"

namespace auth {
namespace {

const idtoken::Token* storedToken(const httpx::Request& r) {
  auto it = r.context.find("user");
  return it == r.context.end() ? nullptr : std::any_cast<idtoken::Token>(&it->second);
}

std::string jsonType(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "list";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

std::string trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

}  // namespace

jwtmiddleware::JWTMiddleware getAuthMiddleware(const idtoken::Settings& s) {
  jwtmiddleware::Options o;
  o.ValidationKeyGetter = idtoken::KeyFuncFor(s);
  o.UserProperty = "user";
  o.ErrorHandler = jwtmiddleware::OnError;
  o.CredentialsOptional = false;
  o.Extractor = jwtmiddleware::FromAuthHeader;
  o.EnableAuthOnOptions = false;
  o.SigningMethod = "RS256";
  return jwtmiddleware::JWTMiddleware(std::move(o));
}

zerr::Result<std::shared_ptr<const rbac::Enforcer>> InitRbac(const std::string& modelFile,
                                                           const std::string& policyFile) {
  auto e = rbac::Enforcer::Load(modelFile, policyFile);
  if (!e) {
    zlog::Print("Error in initializing rbac\n");
    zlog::Printf("rbac: {}", e.error().text());
  }
  return e;
}

zerr::Result<std::vector<std::string>> getRole(const httpx::Request& r, const idtoken::Settings& s) {
  const idtoken::Token* t = storedToken(r);
  if (!t) return std::vector<std::string>{};
  return TokenRoles(*t, s);
}

bool TokenAllowed(const rbac::Enforcer* engine, const idtoken::Token& t, const idtoken::Settings& s,
                  std::string_view path, std::string_view method) {
  if (!engine) return false;
  auto roles = TokenRoles(t, s);
  if (!roles) return false;
  if (roles->empty()) roles->push_back("anonymous");
  for (const auto& role : *roles) {
    auto ok = engine->Enforce(role, path, method);
    if (ok && *ok) return true;
  }
  return false;
}

zerr::Result<std::vector<std::string>> TokenRoles(const idtoken::Token& tok, const idtoken::Settings& s) {
  const idtoken::Token* t = &tok;
  const nlohmann::json* c = t->Claim(s.RoleClaim());
  if (!c) return std::vector<std::string>{};
  if (c->is_string()) return std::vector<std::string>{c->get<std::string>()};
  if (c->is_array()) {
    std::vector<std::string> roles;
    for (const auto& e : *c) {
      if (!e.is_string())
        return std::unexpected(zerr::Error::Msg("role claim: list element of type " + jsonType(e) + " is not a role"));
      roles.push_back(e.get<std::string>());
    }
    return roles;
  }
  return std::unexpected(zerr::Error::Msg("role claim of type " + jsonType(*c) + " is not a role or a list of roles"));
}

httpx::Middleware ZylAuthorizer(std::shared_ptr<const rbac::Enforcer> engine, idtoken::Settings s) {
  return [engine, s](httpx::Handler next) -> httpx::Handler {
    return [engine, s, next](httpx::ResponseWriter& w, httpx::Request& r) {
      auto roles = getRole(r, s);
      if (!roles) {
        api::respondError(w, 500, roles.error().text());
        return;
      }
      if (roles->empty()) roles->push_back("anonymous");
      for (const auto& role : *roles) {
        zerr::Result<bool> ok = engine ? engine->Enforce(role, r.path, r.method)
                                       : zerr::Result<bool>(std::unexpected(zerr::Error::Msg("no policy engine")));
        if (!ok) {
          api::respondError(w, 500, "Error in rbac check");
          return;
        }
        if (*ok) {
          next(w, r);
          return;
        }
      }
      api::respondError(w, 403, "forbidded access");
    };
  };
}

std::vector<httpx::Middleware> ApiChecks() {
  idtoken::Settings s = idtoken::Current();
  if (!s.invalid.empty()) zlog::Printf("Identity provider settings are unusable ({}): every token is refused", s.invalid);
  auto engine = InitRbac();
  return {getAuthMiddleware(s).AsMiddleware(), ZylAuthorizer(engine ? *engine : nullptr, s)};
}

zerr::Error getUserFromToken(const httpx::Request& r, model::User& user, std::string_view provider,
                             const idtoken::Settings& s) {
  const idtoken::Token* t = storedToken(r);
  if (!t && provider == "local") {
    std::string h = r.header.Get("Authorization");
    std::vector<std::string_view> pieces;
    std::string_view rest(h);
    for (size_t i; (i = rest.find("Bearer")) != std::string_view::npos;) {
      pieces.push_back(rest.substr(0, i));
      rest.remove_prefix(i + 6);
    }
    pieces.push_back(rest);
    if (pieces.size() != 2) return zerr::Error::Msg("Bearer token not in proper format");
    if (zjson::Unmarshal(trimSpace(pieces[1]), user)) return zerr::Error::Msg("Token parse failed");
    return {};
  }
  if (!t) return zerr::Error::Msg("Token parse failed");
  auto id = zuuid::UUID::NewV4();
  if (!id) return id.error();
  user.ID = *id;
  const nlohmann::json* email = t->Claim(s.EmailClaim());
  if (!email || !email->is_string()) return zerr::Error::Msg("Email claim missing");
  user.Email = email->get<std::string>();
  const nlohmann::json* sub = t->Claim("sub");
  std::string userId;
  if (sub && sub->is_string()) {
    std::string v = sub->get<std::string>();
    size_t bar = v.find('|');
    if (bar != std::string::npos) userId = v.substr(bar + 1, v.find('|', bar + 1) - bar - 1);
  }
  user.UserID = userId;
  if (userId.empty()) return zerr::Error::Msg("UserId failed");
  return {};
}

}  // namespace auth
