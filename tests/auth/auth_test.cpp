// Bearer tokens and roles end to end: a real zyld in the control role and
// the local identity provider, both on loopback ports chosen at run time.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/idtoken/validate.h"
#include "pkg/util/zlog/log.h"
#include "tests/support/net.h"
#include "tests/idpsupport/local_idp.h"
#include "tests/support/zyld.h"
#include "tests/support/peers.h"

namespace fs = std::filesystem;
using idpsupport::Fetch;

namespace {

const std::string kAud = "https://zyld.test/api/v1";
const std::string kNs = "https://zyld.test";
const std::string kRoles = kNs + "/roles";

std::string TempDir() {
  std::string t = (fs::temp_directory_path() / "zylauth_XXXXXX").string();
  return ::mkdtemp(t.data());
}

using testsupport::FreePort;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    idp_ = idpsupport::LocalIdp::Start(ZYLIDP_BIN, dir_ + "/idp");
    ASSERT_TRUE(idp_);
  }
  void TearDown() override {
    StopZyld();
    idp_.reset();
    fs::remove_all(dir_);
  }

  // Starts zyld (control role, plain HTTP) in a working directory of its own
  // holding the given model and policy files (the shipped ones by default;
  // an empty text leaves the file out).
  void StartZyld(const std::string& model = ReadAll(std::string(ZYL_SOURCE_DIR) + "/cmd/server/auth_model.conf"),
                 const std::string& policy = ReadAll(std::string(ZYL_SOURCE_DIR) + "/cmd/server/policy.csv")) {
    StopZyld();
    std::string wd = dir_ + "/zyld" + std::to_string(++starts_);
    fs::create_directories(wd);
    if (!model.empty()) std::ofstream(wd + "/auth_model.conf") << model;
    if (!policy.empty()) std::ofstream(wd + "/policy.csv") << policy;
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + wd};
    for (auto& e : idp_->EnvFor(kAud, kNs, "4s")) env.push_back(e);
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    zyld_ = std::make_unique<testsupport::Zyld>(testsupport::ZyldOptions{
        .bin = ZYLD_BIN, .args = {"--control"}, .env = env, .dir = wd, .bound = std::chrono::seconds(15)});
    ASSERT_TRUE(zyld_->serving()) << "zyld did not come up:\n" << Log();
    base_ = "http://127.0.0.1:" + std::to_string(zyld_->port());
  }

  void StopZyld() { zyld_.reset(); }

  // What the running zyld wrote so far.
  std::string Log() { return zyld_ ? zyld_->Log() : ""; }

  idpsupport::Reply Call(const std::string& method, const std::string& path, const std::string& auth) {
    std::vector<std::string> h;
    if (!auth.empty()) h.push_back("Authorization: " + auth);
    return Fetch(method, base_ + path, h, "", 20);
  }

  zylidp::MintOptions Valid() const { return idp_->Valid(kAud); }
  zylidp::MintOptions WithRoles(nlohmann::json roles) const {
    auto o = Valid();
    o.claims[kRoles] = std::move(roles);
    return o;
  }

  std::string dir_, base_;
  std::vector<std::string> extraEnv_;  // for zyld, after the provider's settings
  std::unique_ptr<idpsupport::LocalIdp> idp_;
  std::unique_ptr<testsupport::Zyld> zyld_;
  int starts_ = 0;
};

// Past both checks: the project route's own answer to a request without a
// body, and the users tree, which has no routes.
const std::string kPassed =
    R"({"provider":"","vpn":false,"max_ch_cap":0,"image":{"container":"","runtime_container":"",)"
    R"("registry_server":"","server_image":"","boostmode":false,"zyld_nfs_setup":false},"buildversion":"",)"
    R"("stdio":{"error":"Bad request"}})";
const std::string kPassedUsers = "404 page not found\n";

TEST_F(Auth, MiddlewareAnswers401ForEveryBadHeaderOrToken) {
  StartZyld();
  auto viewer = WithRoles({"viewer"});
  auto with = [&](auto change) {
    auto o = viewer;
    change(o);
    return idp_->Mint(o);
  };
  std::string good = idp_->Mint(viewer);
  struct Case {
    std::string name, auth;
    int code;
    std::string body;
  } cases[] = {
      {"no header", "", 401, "Required authorization token not found\n"},
      {"scheme only", "Bearer ", 401, "Authorization header format must be Bearer {token}\n"},
      {"two blanks", "bearer  " + good, 401, "Authorization header format must be Bearer {token}\n"},
      {"other scheme", "Basic " + good, 401, "Authorization header format must be Bearer {token}\n"},
      {"lower-case scheme", "bearer " + good, 200, kPassed},
      {"second published key", "Bearer " + with([](auto& o) { o.kid = "key-2"; }), 200, kPassed},
      {"audience in a list", "Bearer " + with([](auto& o) { o.aud = {"https://other/api/v1", kAud}; }), 200, kPassed},
      {"wrong audience", "Bearer " + with([](auto& o) { o.aud = {"https://other/api/v1"}; }), 401, "Invalid audience.\n"},
      {"no audience", "Bearer " + with([](auto& o) { o.aud = {}; }), 401, "Invalid audience.\n"},
      {"wrong issuer", "Bearer " + with([](auto& o) { o.iss = "https://127.0.0.1:1/"; }), 401, "Invalid issuer.\n"},
      {"no issuer", "Bearer " + with([](auto& o) { o.iss.reset(); }), 401, "Invalid issuer.\n"},
      {"unknown kid", "Bearer " + with([](auto& o) { o.kid = "rogue"; }), 401, "Unable to find appropriate key.\n"},
      {"key of another kid", "Bearer " + with([](auto& o) { o.signWith = "rogue"; }), 401,
       "crypto/rsa: verification error\n"},
      {"expired", "Bearer " + with([](auto& o) { o.exp = zylidp::ParseTime("-60"); }), 401, "Token is expired\n"},
      {"not yet valid", "Bearer " + with([](auto& o) { o.nbf = zylidp::ParseTime("+600"); }), 401,
       "Token is not valid yet\n"},
      {"issued in the future", "Bearer " + with([](auto& o) { o.iat = zylidp::ParseTime("+600"); }), 401,
       "Token used before issued\n"},
      {"RS384", "Bearer " + with([](auto& o) { o.alg = "RS384"; }), 401,
       "Expected RS256 signing method but token specified RS384\n"},
      {"PS256", "Bearer " + with([](auto& o) { o.alg = "PS256"; }), 401,
       "Expected RS256 signing method but token specified PS256\n"},
      {"HS256 keyed with the certificate", "Bearer " + with([](auto& o) { o.alg = "HS256"; }), 401,
       "signing method HS256 is not accepted\n"},
      {"two segments", "Bearer abc.def", 401, "Token is malformed: token contains an invalid number of segments\n"},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", "/api/v1/project/projectCloud", c.auth);
    EXPECT_EQ(r.code, c.code) << c.name << " " << r.err;
    EXPECT_EQ(r.body, c.body) << c.name;
    if (c.code == 401) {
      EXPECT_EQ(r.contentType, "text/plain; charset=utf-8") << c.name;
    }
  }
  // A tampered claim breaks the signature.
  std::string t = good;
  size_t d1 = t.find('.'), d2 = t.rfind('.');
  auto claims = nlohmann::json::parse([&] {
    std::string raw;
    idtoken::Base64UrlDecode(t.substr(d1 + 1, d2 - d1 - 1), raw);
    return raw;
  }());
  claims[kRoles] = {"admin"};
  t = t.substr(0, d1 + 1) + idtoken::Base64UrlEncode(claims.dump()) + t.substr(d2);
  auto r = Call("GET", "/api/v1/project/projectCloud", "Bearer " + t);
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(r.body, "crypto/rsa: verification error\n");
  // Tokens never reach the log.
  std::string log = Log();
  EXPECT_EQ(log.find(good.substr(d2 + 1)), std::string::npos) << log;
  EXPECT_EQ(log.find(good.substr(0, d1)), std::string::npos) << log;
}

TEST_F(Auth, RoleCheckAsksEachRoleInOrder) {
  StartZyld();
  struct Case {
    std::string name;
    nlohmann::json roles;  // null: no role claim
    std::string method, path;
    int code;
    std::string body;
  } cases[] = {
      {"number", 5, "GET", "/api/v1/project/projectCloud", 500,
       R"({"error":"role claim of type number is not a role or a list of roles"})"},
      {"number in a list", {"viewer", 7}, "GET", "/api/v1/project/projectCloud", 500,
       R"({"error":"role claim: list element of type number is not a role"})"},
      {"second role allowed", {"guest", "viewer"}, "GET", "/api/v1/project/projectCloud", 200, kPassed},
      {"single text role", "operator", "GET", "/api/v1/project/projectCloud", 200, kPassed},
      {"role without a policy", {"guest"}, "GET", "/api/v1/project/projectCloud", 403,
       R"({"error":"forbidded access"})"},
      {"allowed path, other method", {"viewer"}, "POST", "/api/v1/project/projectCloud", 403,
       R"({"error":"forbidded access"})"},
      {"no role claim is anonymous", nullptr, "GET", "/api/v1/project/projectCloud", 403,
       R"({"error":"forbidded access"})"},
      {"inherited role", {"owner"}, "DELETE", "/api/v1/users/u1", 404, kPassedUsers},
  };
  for (const auto& c : cases) {
    auto o = Valid();
    if (!c.roles.is_null()) o.claims[kRoles] = c.roles;
    auto r = Call(c.method, c.path, "Bearer " + idp_->Mint(o));
    EXPECT_EQ(r.code, c.code) << c.name << " " << r.err;
    EXPECT_EQ(r.body, c.body) << c.name;
    if (c.code != 404) {
      EXPECT_EQ(r.contentType, "application/json") << c.name;
    }
  }
  // OPTIONS passes the middleware without a token and is judged as
  // "anonymous".
  auto r = Call("OPTIONS", "/api/v1/project/projectCloud", "");
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(r.body, R"({"error":"forbidded access"})");
}

TEST_F(Auth, PolicyThatDoesNotLoadAnswers500) {
  std::string model = ReadAll(std::string(ZYL_SOURCE_DIR) + "/cmd/server/auth_model.conf");
  std::string policy = ReadAll(std::string(ZYL_SOURCE_DIR) + "/cmd/server/policy.csv");
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    std::string name, model, policy;
  } cases[] = {
      {"no model file", "", policy},
      {"unknown matcher function", replace(model, "keyMatch(", "globMatch("), policy},
      {"matcher without a policy", replace(model, "[matchers]", "[matcher]"), policy},
      {"bad pattern in the policy", model, policy + "p, viewer, /x, (GET\n"},
  };
  for (const auto& c : cases) {
    StartZyld(c.model, c.policy);
    auto r = Call("GET", "/api/v1/project/projectCloud", "Bearer " + idp_->Mint(WithRoles({"admin"})));
    EXPECT_EQ(r.code, 500) << c.name;
    EXPECT_EQ(r.body, R"({"error":"Error in rbac check"})") << c.name;
    EXPECT_TRUE(zyld_->WaitForLog("Error in initializing rbac\n")) << c.name << Log();
    // The token check still comes first.
    EXPECT_EQ(Call("GET", "/api/v1/project/projectCloud", "").code, 401) << c.name;
  }
}

// The key set is kept for an interval (1 s here): checks within it cost
// the provider nothing, tokens naming unknown keys cost it one fetch per
// interval, a failed fetch answers the checks of its interval, and a fetch
// under way is waited for by no other check, so forged tokens against a
// provider that never answers leave the server's handlers free.
TEST_F(Auth, KeySetIsKeptAndFetchedAtMostOncePerInterval) {
  extraEnv_ = {"ZYLVANTA_AUTH_KEYSET_INTERVAL=1s"};
  StartZyld();
  std::string token = "Bearer " + idp_->Mint(WithRoles({"viewer"}));
  auto forged = [&](int i) {
    auto o = WithRoles({"admin"});
    o.kid = "forged-" + std::to_string(i);
    o.signWith = "rogue";
    return "Bearer " + idp_->Mint(o);
  };
  const std::string path = "/api/v1/project/projectCloud";

  // A failure is the check's answer: 401 at once, one fetch, no retry.
  long before = idp_->KeySetHits();
  idp_->FailKeySet(1);
  auto r = Call("GET", path, token);
  EXPECT_EQ(r.code, 401) << r.body;
  EXPECT_NE(r.body.find("/.well-known/jwks.json\": unexpected status 503"), std::string::npos) << r.body;
  EXPECT_EQ(idp_->KeySetHits() - before, 1);
  // A later interval fetches again and passes.
  EXPECT_TRUE(testsupport::WaitFor([&] { return Call("GET", path, token).code == 200; }, std::chrono::seconds(10)));

  // A burst of good and forged tokens: at most one fetch per interval.
  std::vector<std::string> forgedTokens;
  for (int i = 0; i < 20; ++i) forgedTokens.push_back(forged(i));
  before = idp_->KeySetHits();
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(Call("GET", path, token).code, 200);
    EXPECT_EQ(Call("GET", path, forgedTokens[i]).code, 401);
  }
  auto intervals = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(idp_->KeySetHits() - before, intervals + 1);

  // A provider that never answers: more forged requests than the server has
  // handlers, all at once; another client is still answered.
  idp_->FailKeySet(-1, "hang");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the interval: the next check fetches
  int port = std::atoi(base_.substr(base_.rfind(':') + 1).c_str());
  std::vector<int> socks;
  for (std::size_t i = 0; i < 300; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + forgedTokens[i % 20] + "\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    socks.push_back(fd);
  }
  r = Call("GET", "/", "");
  EXPECT_TRUE(r.code != 0 && r.code != 503) << r.code << " " << r.body;
  for (int fd : socks) ::close(fd);
  idp_->FailKeySet(0);
  EXPECT_TRUE(testsupport::WaitFor([&] { return Call("GET", path, token).code == 200; }, std::chrono::seconds(15)));
}

TEST_F(Auth, ValidateTokenAcceptsRsaAlgorithmsOnly) {
  idtoken::Settings s = idp_->SettingsFor(kAud, kNs);
  std::vector<std::string> lines;
  std::mutex mu;
  zlog::Capture cap([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  struct Case {
    std::string alg;
    bool valid;
  } cases[] = {{"RS256", true}, {"RS384", true}, {"RS512", true}, {"PS256", true}, {"PS512", true}, {"HS256", false}};
  for (const auto& c : cases) {
    auto o = Valid();
    o.alg = c.alg;
    o.sub = "auth0|" + c.alg;
    std::string text = idp_->Mint(o);
    auto t = idtoken::ValidateToken(text, s);
    EXPECT_EQ(t.has_value(), c.valid) << c.alg;
    if (t) {
      EXPECT_EQ(t->Alg(), c.alg);
      EXPECT_EQ(t->claims.value("sub", ""), "auth0|" + c.alg);
    }
    for (const auto& l : lines) EXPECT_EQ(l.find(text.substr(text.rfind('.') + 1)), std::string::npos) << l;
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("Validation failed signing method HS256 is not accepted\n")) << lines[0];

  // A token minted by the program's own command line validates too.
  auto o = subproc::Run({.argv = {ZYLIDP_BIN, "mint", "--dir", idp_->Dir(), "--aud", kAud, "--sub", "auth0|cli",
                                  "--role", "viewer", "--namespace", kNs, "--alg", "RS384"},
                         .env = std::vector<std::string>{}});
  ASSERT_TRUE(o.status.ok()) << o.err;
  auto t = idtoken::ValidateToken(o.out.substr(0, o.out.find('\n')), s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->claims[kRoles], nlohmann::json({"viewer"}));
  // The provider's certificate is not trusted by the system roots: the key
  // set is never read over an unverified connection.
  s.caFile.clear();
  EXPECT_FALSE(idtoken::ValidateToken(idp_->Mint(Valid()), s));
}

// The key reader of a certificate as the key set gives it: text that is not
// one armoured certificate is a clear error, never an exception.
TEST(KeyFromPemCert, RejectsTextWithoutTheArmour) {
  const std::string begin = "-----BEGIN CERTIFICATE-----\n", end = "\n-----END CERTIFICATE-----";
  for (const std::string& pem : {std::string(), std::string("x"), begin, end, begin.substr(0, 10) + end,
                                 std::string("AAAA"), begin + "AAAA", "AAAA" + end}) {
    zerr::Result<idtoken::PublicKey> key = zerr::Fail(zerr::Error::Msg("not run"));
    ASSERT_NO_THROW(key = idtoken::KeyFromPemCert(pem)) << pem;
    ASSERT_FALSE(key) << pem;
    EXPECT_EQ(key.error().text(), "Invalid Key: Key must be a PEM encoded PKCS1 or PKCS8 key") << pem;
  }
}

}  // namespace
