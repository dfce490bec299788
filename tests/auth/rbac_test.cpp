// The policy engine and the pieces of the role check that need no server.
#include <gtest/gtest.h>

#include <fstream>

#include "app/auth/auth.h"
#include "pkg/rbac/rbac.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

const std::string kShippedModel = ReadAll(std::string(ZYL_SOURCE_DIR) + "/cmd/server/auth_model.conf");
const std::string kShippedPolicy = ReadAll(std::string(ZYL_SOURCE_DIR) + "/cmd/server/policy.csv");

TEST(Rbac, ShippedPolicy) {
  auto e = rbac::Enforcer::FromText(kShippedModel, kShippedPolicy);
  ASSERT_TRUE(e) << e.error().text();
  struct Case {
    std::string sub, obj, act;
    bool allow;
  } cases[] = {
      {"admin", "/api/v1/project/projectInit", "POST", true},
      {"admin", "/api/v1/users/x", "DELETE", true},
      {"admin", "/api/v1", "GET", false},  // only what lies below "/api/v1/"
      {"admin", "/api/v1/project/x", "GETX", false},  // the method must match whole
      {"owner", "/api/v1/jobs/run", "POST", true},    // inherits admin
      {"operator", "/api/v1/project/projectApply", "POST", true},
      {"operator", "/api/v1/users/x", "GET", false},
      {"viewer", "/api/v1/project/projectCloud", "GET", true},
      {"viewer", "/api/v1/project/projectCloudX", "GET", false},
      {"viewer", "/api/v1/project/projectInit", "POST", false},
      {"anonymous", "/api/v1/project/projectCloud", "GET", false},
      {"", "/api/v1/project/projectCloud", "GET", false},
  };
  for (const auto& c : cases) {
    auto r = (*e)->Enforce(c.sub, c.obj, c.act);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.allow) << c.sub << " " << c.act << " " << c.obj;
  }
  EXPECT_FALSE((*e)->Enforce({"admin", "/api/v1/x"})) << "wrong request arity is an error";
}

TEST(Rbac, EffectsPatternsAndQuoting) {
  const std::string head = "[request_definition]\nr = sub, obj, act\n[policy_definition]\np = sub, obj, act, eft\n";
  struct Case {
    std::string effect, matcher, policy;
    std::vector<std::string> req;
    bool allow;
  } cases[] = {
      {"some(where (p.eft == allow))", "r.sub == p.sub && keyMatch2(r.obj, p.obj) && r.act == p.act",
       "p, alice, /p/:id/files/*, GET, allow", {"alice", "/p/42/files/a/b", "GET"}, true},
      {"some(where (p.eft == allow))", "r.sub == p.sub && keyMatch2(r.obj, p.obj) && r.act == p.act",
       "p, alice, /p/:id/files/*, GET, allow", {"alice", "/p/4/2/files/a", "GET"}, false},
      {"!some(where (p.eft == deny))", "r.sub == p.sub && r.obj == p.obj", "p, bob, /x, GET, deny",
       {"bob", "/x", "GET"}, false},
      {"!some(where (p.eft == deny))", "r.sub == p.sub && r.obj == p.obj", "p, bob, /x, GET, deny",
       {"carol", "/x", "GET"}, true},
      {"some(where (p.eft == allow)) && !some(where (p.eft == deny))", "r.sub == p.sub",
       "p, dan, /x, GET, allow\np, dan, /y, GET, deny", {"dan", "/z", "GET"}, false},
      {"some(where (p.eft == allow))", "r.sub == p.sub && regexMatch(r.obj, p.obj) || r.sub == 'root'",
       "p, eve, \"/a,b/[0-9]+\", GET, allow", {"eve", "/a,b/12", "PUT"}, true},
      {"some(where (p.eft == allow))", "(r.sub == p.sub || r.sub == 'root') && !(r.act != p.act)",
       "p, fay, /x, GET, allow", {"root", "/q", "GET"}, true},
  };
  for (const auto& c : cases) {
    std::string model = head + "[policy_effect]\ne = " + c.effect + "\n[matchers]\nm = " + c.matcher + "\n";
    auto e = rbac::Enforcer::FromText(model, c.policy);
    ASSERT_TRUE(e) << c.matcher << ": " << e.error().text();
    auto r = (*e)->Enforce(c.req);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.allow) << c.effect << " | " << c.matcher << " | " << c.req[0] << " " << c.req[1];
  }
}

TEST(Rbac, ModelsAndPoliciesThatDoNotLoad) {
  auto with = [](std::string from, std::string to) {
    std::string m = kShippedModel;
    size_t at = m.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return m.replace(at, from.size(), to);
  };
  struct Case {
    std::string name, model, policy;
  } cases[] = {
      {"empty model", "", kShippedPolicy},
      {"unknown section", kShippedModel + "[extras]\nx = 1\n", kShippedPolicy},
      {"unknown effect", with("some(where (p.eft == allow))", "priority(p.eft) || deny"), kShippedPolicy},
      {"unknown function", with("keyMatch(", "keyMatch9("), kShippedPolicy},
      {"unknown field", with("r.obj", "r.object"), kShippedPolicy},
      {"type mismatch", with("g(r.sub, p.sub)", "r.sub"), kShippedPolicy},
      {"request regex", with("regexMatch(r.act, p.act)", "regexMatch(p.act, r.act)"), kShippedPolicy},
      {"trailing text", with("p.act)\n", "p.act) r.sub\n"), kShippedPolicy},
      {"domain roles", with("g = _, _", "g = _, _, _"), kShippedPolicy},
      {"short policy line", kShippedModel, "p, admin, /x\n"},
      {"unknown line type", kShippedModel, "q, admin, /x, GET\n"},
      {"bad regex", kShippedModel, "p, admin, /x, (GET\n"},
      {"unterminated quote", kShippedModel, "p, admin, \"/x, GET\n"},
      {"roles without a definition", with("[role_definition]\ng = _, _\n", ""), "g, a, b\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(rbac::Enforcer::FromText(c.model, c.policy)) << c.name;
  EXPECT_FALSE(rbac::Enforcer::Load("/nonexistent/auth_model.conf", "/nonexistent/policy.csv"));
}

TEST(Rbac, KeyMatch) {
  struct Case {
    std::string key, pattern;
    bool match;
  } cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b", "/a/*", true},  {"/a", "/a/*", false},   {"/a/b/c", "/a/*/c", true},
      {"/a/bc", "/a/*c", true}, {"/ab", "/a", false},     {"/x/y", "*", true},     {"", "*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(rbac::KeyMatch(c.key, c.pattern), c.match) << c.key << " ~ " << c.pattern;
  EXPECT_TRUE(rbac::KeyMatch2("/p/7", "/p/:id"));
  EXPECT_FALSE(rbac::KeyMatch2("/p/7/x", "/p/:id"));
  EXPECT_FALSE(rbac::KeyMatch2("/p.7", "/p/:id")) << "dots are literal";
}

TEST(GetUserFromToken, TokenAndLocalForms) {
  idtoken::Settings s;
  s.claimNamespace = "https://ns";
  struct Case {
    std::string name, provider;
    nlohmann::json claims;  // null: no stored token
    std::string header;
    std::string err, userId, email;
  } cases[] = {
      {"token", "aws", {{"sub", "auth0|u-1"}, {"https://ns/email", "a@b.c"}}, "", "", "u-1", "a@b.c"},
      {"token wins over local", "local", {{"sub", "google|g-2"}, {"https://ns/email", "g@b.c"}},
       R"(Bearer {"user_id":"forged"})", "", "g-2", "g@b.c"},
      {"sub without bar", "aws", {{"sub", "u-1"}, {"https://ns/email", "a@b.c"}}, "", "UserId failed", "", ""},
      {"no e-mail", "aws", {{"sub", "auth0|u-1"}}, "", "Email claim missing", "", ""},
      {"no token", "aws", nullptr, "Bearer x", "Token parse failed", "", ""},
      {"local", "local", nullptr, R"(Bearer  {"user_id":"l-1","email":"l@b.c"} )", "", "l-1", "l@b.c"},
      {"local without Bearer", "local", nullptr, R"({"user_id":"l-1"})", "Bearer token not in proper format", "", ""},
      {"local, Bearer twice", "local", nullptr, "Bearer Bearer {}", "Bearer token not in proper format", "", ""},
      {"local, not JSON", "local", nullptr, "Bearer nope", "Token parse failed", "", ""},
  };
  for (const auto& c : cases) {
    auto r = httpx::NewRequest("GET", "/api/v1/project/projectCloud");
    if (!c.header.empty()) r.header.Set("Authorization", c.header);
    if (!c.claims.is_null()) {
      idtoken::Token t;
      t.claims = c.claims;
      t.valid = true;
      r.context["user"] = t;
    }
    model::User u;
    auto err = auth::getUserFromToken(r, u, c.provider, s);
    EXPECT_EQ(err.text(), c.err) << c.name;
    if (!err) {
      EXPECT_EQ(u.UserID, c.userId) << c.name;
      EXPECT_EQ(u.Email, c.email) << c.name;
      if (!c.claims.is_null()) {
        EXPECT_EQ(u.ID.Version(), 4) << c.name;
      }
    }
  }
}

}  // namespace
