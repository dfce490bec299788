#include "tools/zylidp/flows.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "pkg/idtoken/jwt.h"
#include "tools/zylidp/idp.h"

namespace zylidp {
namespace {

using json = nlohmann::json;

void sendJson(httpx::ResponseWriter& w, int status, const json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body.dump());
}

void oauthError(httpx::ResponseWriter& w, int status, const std::string& error, const std::string& desc) {
  sendJson(w, status, {{"error", error}, {"error_description", desc}});
}

// The members of a form or JSON body, as texts.
std::map<std::string, std::string> params(const httpx::Request& r) {
  std::map<std::string, std::string> out;
  std::string ct = r.header.Get("Content-Type");
  if (ct.starts_with("application/json")) {
    auto doc = json::parse(r.body, nullptr, false);
    if (doc.is_object())
      for (const auto& [k, v] : doc.items())
        if (v.is_string()) out[k] = v.get<std::string>();
    return out;
  }
  auto form = httpx::NewRequest("GET", "/?" + r.body);
  for (const auto& [k, v] : form.QueryPairs()) out.emplace(k, v);
  return out;
}

}  // namespace

std::string Flows::random(const char* prefix) {
  unsigned char b[18];
  RAND_bytes(b, sizeof b);
  return prefix + idtoken::Base64UrlEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

bool Flows::Scripted(httpx::ResponseWriter& w, const httpx::Request& r) {
  std::pair<int, json> next;
  {
    std::lock_guard lk(mu_);
    auto it = scripts_.find(r.path);
    if (it == scripts_.end() || it->second.empty()) return false;
    next = std::move(it->second.front());
    it->second.pop_front();
  }
  if (next.second.is_string()) {
    w.WriteHeader(next.first);
    (void)w.Write(next.second.get<std::string>());
  } else {
    sendJson(w, next.first, next.second);
  }
  return true;
}

bool Flows::Handle(httpx::ResponseWriter& w, httpx::Request& r) {
  if (r.path == "/control/script" && r.method == "POST") {
    auto path = r.Query("path");
    auto doc = json::parse(r.body, nullptr, false);
    if (!path || !doc.is_array()) {
      httpx::Error(w, "want ?path=P and a JSON list of {\"status\":N,\"body\":X}", 400);
      return true;
    }
    std::lock_guard lk(mu_);
    for (const auto& a : doc) scripts_[*path].emplace_back(a.value("status", 200), a.value("body", json("")));
    (void)w.Write("ok\n");
    return true;
  }
  if (r.path == "/control/tokens" && r.method == "POST") {
    std::lock_guard lk(mu_);
    if (auto v = r.Query("badsig")) badSig_ = *v == "1";
    if (auto v = r.Query("iat")) iatAhead_ = std::atol(v->c_str());
    if (auto v = r.Query("aud")) audOverride_ = *v;
    (void)w.Write("ok\n");
    return true;
  }
  if (r.path == "/control/requests" && r.method == "GET") {
    std::lock_guard lk(mu_);
    sendJson(w, 200, requests_);
    return true;
  }
  bool login = r.path == "/" || r.path == "/authorize" || r.path == "/oauth/device/code" || r.path == "/oauth/token";
  if (!login) return false;
  {
    std::lock_guard lk(mu_);
    requests_.push_back({{"method", r.method},
                         {"path", r.path},
                         {"query", r.rawQuery},
                         {"content_type", r.header.Get("Content-Type")},
                         {"connection", r.header.Get("Connection")},
                         {"body", r.body}});
  }
  if (Scripted(w, r)) return true;
  if (r.path == "/") {
    (void)w.Write("zylidp\n");
  } else if (r.path == "/authorize" && r.method == "GET") {
    authorize(w, r);
  } else if (r.path == "/oauth/device/code" && r.method == "POST") {
    deviceCode(w, r);
  } else if (r.path == "/oauth/token" && r.method == "POST") {
    token(w, r);
  } else {
    httpx::Error(w, "method not allowed", 405);
  }
  return true;
}

void Flows::authorize(httpx::ResponseWriter& w, httpx::Request& r) {
  auto q = [&](const char* k) { return r.Query(k).value_or(""); };
  std::string why;
  if (q("response_type") != "code") why = "response_type must be code";
  else if (q("client_id") != clientId_) why = "unknown client_id";
  else if (q("code_challenge_method") != "S256") why = "code_challenge_method must be S256";
  else if (q("code_challenge").size() != 43) why = "code_challenge must be a base64url SHA-256 digest";
  else if (q("redirect_uri").empty()) why = "redirect_uri missing";
  else if (q("audience").empty()) why = "audience missing";
  else if (q("scope").find("openid") == std::string::npos) why = "scope must name openid";
  if (!why.empty()) {
    httpx::Error(w, why, 400);
    return;
  }
  std::string code = random("code-");
  {
    std::lock_guard lk(mu_);
    codes_[code] = {q("code_challenge"), q("redirect_uri"), q("audience"), q("scope")};
  }
  w.Header().Set("Location", q("redirect_uri") + "?code=" + code);
  w.WriteHeader(302);
}

void Flows::deviceCode(httpx::ResponseWriter& w, httpx::Request& r) {
  auto p = params(r);
  if (p["client_id"] != clientId_) return oauthError(w, 401, "unauthorized_client", "unknown client_id");
  std::string dc = random("device-");
  {
    std::lock_guard lk(mu_);
    devices_[dc] = {"", "", p["audience"], p["scope"]};
  }
  sendJson(w, 200,
           {{"device_code", dc},
            {"user_code", "WDJB-MJHT"},
            {"verification_uri", issuer_ + "activate"},
            {"verification_uri_complete", issuer_ + "activate?user_code=WDJB-MJHT"},
            {"expires_in", 900},
            {"interval", 5}});
}

json Flows::issue(const std::string& audience, const std::string& scope, bool withRefresh) {
  std::lock_guard lk(mu_);
  MintOptions a;
  a.iss = issuer_;
  a.aud = {audOverride_.empty() ? audience : audOverride_};
  a.sub = "auth0|sso-user";
  a.iat = ParseTime("+0");
  a.exp = ParseTime("+86400");
  a.claims = {{"jti", random("at-")}};  // every issued token differs
  MintOptions id;
  id.iss = issuer_;
  id.aud = {clientId_};
  id.sub = "auth0|sso-user";
  id.iat = ParseTime("+" + std::to_string(iatAhead_));
  id.exp = ParseTime("+36000");
  id.claims = {{"email", "sso.user@example.com"}, {"name", "SSO User"}, {"email_verified", true}, {"jti", random("id-")}};
  if (badSig_) id.signWith = "rogue";
  auto at = Mint(dir_, a);
  auto it = Mint(dir_, id);
  json out = {{"access_token", at ? *at : ""},
              {"expires_in", 86400},
              {"id_token", it ? *it : ""},
              {"scope", scope},
              {"token_type", "Bearer"}};
  if (withRefresh) {
    unsigned char b[18];
    RAND_bytes(b, sizeof b);
    std::string rt = "rt-" + idtoken::Base64UrlEncode(std::string_view(reinterpret_cast<char*>(b), sizeof b));
    refresh_[rt] = {"", "", audience, scope};
    out["refresh_token"] = rt;
  }
  return out;
}

void Flows::token(httpx::ResponseWriter& w, httpx::Request& r) {
  auto p = params(r);
  if (p["client_id"] != clientId_) return oauthError(w, 401, "access_denied", "Unauthorized");
  const std::string& grant = p["grant_type"];
  if (grant == "authorization_code") {
    Grant g;
    {
      std::lock_guard lk(mu_);
      auto it = codes_.find(p["code"]);
      if (it == codes_.end()) return oauthError(w, 403, "invalid_grant", "Invalid authorization code");
      g = it->second;
      codes_.erase(it);  // one use
    }
    if (p["redirect_uri"] != g.redirect) return oauthError(w, 403, "invalid_grant", "redirect_uri mismatch");
    unsigned char d[SHA256_DIGEST_LENGTH];
    const std::string& v = p["code_verifier"];
    SHA256(reinterpret_cast<const unsigned char*>(v.data()), v.size(), d);
    if (v.size() < 43 || idtoken::Base64UrlEncode(std::string_view(reinterpret_cast<char*>(d), sizeof d)) != g.challenge)
      return oauthError(w, 403, "invalid_grant", "Failed to verify code verifier");
    return sendJson(w, 200, issue(g.audience, g.scope, true));
  }
  if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
    Grant g;
    {
      std::lock_guard lk(mu_);
      auto it = devices_.find(p["device_code"]);
      if (it == devices_.end()) return oauthError(w, 403, "invalid_grant", "Invalid or expired device code.");
      g = it->second;
      devices_.erase(it);
    }
    return sendJson(w, 200, issue(g.audience, g.scope, true));
  }
  if (grant == "refresh_token") {
    Grant g;
    {
      std::lock_guard lk(mu_);
      auto it = refresh_.find(p["refresh_token"]);
      if (it == refresh_.end()) return oauthError(w, 403, "invalid_grant", "Unknown or invalid refresh token.");
      g = it->second;
    }
    return sendJson(w, 200, issue(g.audience, g.scope, false));
  }
  oauthError(w, 403, "unsupported_grant_type", "Unsupported grant type: " + grant);
}

}  // namespace zylidp
