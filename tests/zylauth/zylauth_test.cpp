// Single sign-on in process, against the local identity provider: the
// credentials file, the ID-token check, the device flow's polling and the
// renewal of a stored record.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "pkg/util/envstore/envstore.h"
#include "pkg/util/zlog/log.h"
#include "pkg/zylauth/internal.h"
#include "pkg/zylauth/zylauth.h"
#include "tests/idpsupport/local_idp.h"
#include "tests/support/files.h"
#include "tests/support/loglines.h"
#include "tests/support/tls.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testsupport::ReadFile;

const std::string kAud = "https://sso.test/api/v1";

mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Local time as the record keeps it, shifted by the given seconds.
std::string localTime(std::time_t shift) {
  std::time_t t = std::time(nullptr) + shift;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  if (s.ends_with("+0000")) return s.substr(0, s.size() - 5) + "Z";
  return s.substr(0, s.size() - 2) + ":" + s.substr(s.size() - 2);
}

class SSO : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = testsupport::MakeTempDir("zylauth");
    idp_ = idpsupport::LocalIdp::Start(ZYLIDP_BIN, root_ + "/idp").release();
  }
  static void TearDownTestSuite() {
    delete idp_;
    idp_ = nullptr;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    ASSERT_TRUE(idp_);
    home = root_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(home);
    envstore::Set("ZYLVANTA_CONFIGDIR", home);
    envstore::Unset("ZYLVANTA_BROWSER");
    envstore::Unset("ZYLVANTA_AUTH0_HTTP_PROXY");
    envstore::Unset("ZYLVANTA_VPN");
    for (const auto& e : idp_->SsoEnv(kAud)) {
      auto eq = e.find('=');
      envstore::Set(e.substr(0, eq), e.substr(eq + 1));
    }
    zylauth::Configure(zylauth::Settings::FromEnv());
    zylauth::SetHooks({.exit = [this](int st) { exits.push_back(st); },
                       .sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); }});
  }
  void TearDown() override { zylauth::SetHooks({}); }

  std::string path() const { return home + "/.config/zylvanta/credentials.db"; }
  zylidp::MintOptions idToken() const {
    auto o = idp_->Valid(idpsupport::LocalIdp::kClientId);
    o.claims = {{"email", "sso.user@example.com"}, {"name", "SSO User"}, {"email_verified", true}};
    return o;
  }
  // A stored record from a device login.
  zylauth::ZylTokenFormat login() {
    zylauth::ZylTokenFormat r;
    EXPECT_FALSE(zylauth::LoginSSO(r));
    return r;
  }

  static inline std::string root_;
  static inline idpsupport::LocalIdp* idp_ = nullptr;
  std::string home;
  std::vector<int> exits;
  std::vector<std::chrono::milliseconds> sleeps;
};

zylauth::ZylTokenFormat sample() {
  zylauth::ZylTokenFormat r;
  r.Updated = "2026-03-01T10:00:00+01:00";
  r.Alias = "First Zylvanta api";
  r.Email = "a@b.example";
  r.RefreshToken = "rt";
  r.Token_hash = "at";
  r.Scheme = "Bearer";
  r.Token = zylauth::IDToken{"a@b.example", 1700003600, "cid", true, 1700000000, "https://i/", "auth0|1", "A & B"};
  r.Pkce = zylauth::PKCEResponse{"at", 86400, "idt", "openid", "Bearer", "rt", "", ""};
  return r;
}

}  // namespace

// The file's bytes: members in field order, four blanks, no final line
// break, no "endpoint"; decoding gives the record back.
TEST_F(SSO, RecordLayout) {
  const std::string want = R"({
    "updated": "2026-03-01T10:00:00+01:00",
    "alias": "First Zylvanta api",
    "email": "a@b.example",
    "refresh_token": "rt",
    "token": "at",
    "auth_scheme": "Bearer",
    "id_token": {
        "email": "a@b.example",
        "exp": 1700003600,
        "aud": "cid",
        "email_verified": true,
        "iat": 1700000000,
        "iss": "https://i/",
        "sub": "auth0|1",
        "user": "A \u0026 B"
    },
    "pkce_response": {
        "access_token": "at",
        "expires_in": 86400,
        "id_token": "idt",
        "scope": "openid",
        "token_type": "Bearer",
        "refresh_token": "rt",
        "error": "",
        "error_description": ""
    }
})";
  EXPECT_EQ(zylauth::EncodeRecord(sample()), want);
  zylauth::ZylTokenFormat back;
  ASSERT_FALSE(zylauth::DecodeRecord(want, back));
  EXPECT_EQ(zylauth::EncodeRecord(back), want);
  EXPECT_EQ(zylauth::GetToken(back), "at");
  EXPECT_EQ(zylauth::GetUser(back), "A & B");
  EXPECT_EQ(zylauth::GetEmail(back), "a@b.example");
  // Without the nested records the accessors give empty texts.
  EXPECT_EQ(zylauth::GetToken(zylauth::ZylTokenFormat{}), "");
  // A member of the wrong type stops the decoding there.
  zylauth::ZylTokenFormat part;
  auto err = zylauth::DecodeRecord(R"({"updated":"u","email":5,"token":"t"})", part);
  EXPECT_TRUE(err);
  EXPECT_EQ(part.Updated, "u");
  EXPECT_EQ(part.Token_hash, "");
}

// The file is 0600 whatever it was, is replaced whole, and a write while
// another holder has the lock leaves the other writer's record.
TEST_F(SSO, StoreModeAndLock) {
  auto rec = sample();
  ASSERT_FALSE(zylauth::writeConfig(rec));
  EXPECT_EQ(modeOf(path()), 0600u);
  EXPECT_EQ(modeOf(path() + ".lck"), 0600u);
  EXPECT_EQ(modeOf(home + "/.config/zylvanta"), 0755u);
  ::chmod(path().c_str(), 0644);
  rec.Email = "second@b.example";
  ASSERT_FALSE(zylauth::writeConfig(rec));
  EXPECT_EQ(modeOf(path()), 0600u);
  EXPECT_EQ(ReadFile(path()), zylauth::EncodeRecord(rec));

  int fd = ::open((path() + ".lck").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto third = rec;
  third.Email = "third@b.example";
  EXPECT_FALSE(zylauth::writeConfig(third));
  ::close(fd);
  EXPECT_EQ(ReadFile(path()), zylauth::EncodeRecord(rec));
  for (const auto& e : fs::directory_iterator(home + "/.config/zylvanta"))
    EXPECT_TRUE(e.path().filename() == "credentials.db" || e.path().filename() == "credentials.db.lck") << e.path();
}

// A process that dies between writing the new file and renaming it leaves
// the old record whole and private, and no readable part of the new one.
TEST_F(SSO, CrashBeforeRenameKeepsTheRecord) {
  auto rec = sample();
  ASSERT_FALSE(zylauth::writeConfig(rec));
  std::string before = ReadFile(path());
  pid_t pid = ::fork();
  if (pid == 0) {
    zylauth::SetHooks({.beforeRename = [] { ::_exit(7); }});
    auto next = sample();
    next.Email = "crashed@b.example";
    (void)zylauth::writeConfig(next);
    ::_exit(0);
  }
  int ws = 0;
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFEXITED(ws));
  EXPECT_EQ(WEXITSTATUS(ws), 7);  // died in the window
  EXPECT_EQ(ReadFile(path()), before);
  EXPECT_EQ(modeOf(path()), 0600u);
  zylauth::ZylTokenFormat back;
  EXPECT_FALSE(zylauth::DecodeRecord(ReadFile(path()), back));
  for (const auto& e : fs::directory_iterator(home + "/.config/zylvanta"))
    EXPECT_EQ(modeOf(e.path()) & 077, 0u) << e.path();
  // The next write goes through and takes the dead writer's copy away.
  ASSERT_FALSE(zylauth::writeConfig(rec));
  EXPECT_EQ(ReadFile(path()), zylauth::EncodeRecord(rec));
  for (const auto& e : fs::directory_iterator(home + "/.config/zylvanta"))
    EXPECT_TRUE(e.path().filename() == "credentials.db" || e.path().filename() == "credentials.db.lck") << e.path();
}

// ID tokens as the provider signs them, and the answers of its key set.
TEST_F(SSO, IDTokenCheck) {
  struct Case {
    std::string name;
    std::function<void(zylidp::MintOptions&)> edit;
    std::string keySetScript;  // answers queued before the key set's own
    std::string err;           // "" = valid
  } cases[] = {
      {"valid", [](auto&) {}, "", ""},
      {"second key", [](auto& o) { o.kid = "key-2"; }, "", ""},
      {"bad signature", [](auto& o) { o.signWith = "rogue"; }, "", "token invalid error: crypto/rsa: verification error"},
      {"RS384", [](auto& o) { o.alg = "RS384"; }, "",
       "token invalid error: Expected RS256 signing method but token specified RS384"},
      {"PS256", [](auto& o) { o.alg = "PS256"; }, "",
       "token invalid error: Expected RS256 signing method but token specified PS256"},
      {"unknown kid", [](auto& o) { o.kid = "rogue"; }, "",
       "token invalid error: authorization error: Unable to find a certificate that corresponds to this token."},
      {"expired", [](auto& o) { o.exp = zylidp::ParseTime("-60"); }, "", "token invalid error: Token is expired"},
      {"no exp", [](auto& o) { o.exp.reset(); }, "", ""},
      {"not valid yet", [](auto& o) { o.nbf = zylidp::ParseTime("+600"); }, "",
       "token invalid error: Token is not valid yet"},
      {"issued far ahead", [](auto& o) { o.iat = zylidp::ParseTime("+3600"); }, "",
       "token issued at error: Token used before issued (more than 300 seconds ahead of this clock)"},
      {"key set 500 three times", [](auto&) {},
       R"([{"status":500,"body":"down"},{"status":500,"body":"down"},{"status":500,"body":"down"}])", ""},
      {"key set 500 four times", [](auto&) {},
       R"([{"status":500,"body":"down"},{"status":500,"body":"down"},{"status":500,"body":"down"},)"
       R"({"status":500,"body":"down"}])",
       "token invalid error: invalid character in the key set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps.clear();
    auto o = idToken();
    c.edit(o);
    if (!c.keySetScript.empty()) idp_->Script("/.well-known/jwks.json", c.keySetScript);
    long hits = idp_->KeySetHits();
    auto t = zylauth::ParseIDToken(idp_->Mint(o));
    if (c.err.empty()) {
      ASSERT_TRUE(t) << t.error().text();
      EXPECT_EQ(t->Email, "sso.user@example.com");
      EXPECT_EQ(t->Name, "SSO User");
      EXPECT_EQ(t->Aud, idpsupport::LocalIdp::kClientId);
      EXPECT_TRUE(t->Email_verified);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().text(), c.err);
    }
    if (!c.keySetScript.empty()) {
      long attempts = idp_->KeySetHits() - hits;
      EXPECT_EQ(attempts, 4);  // three retries at most
      EXPECT_EQ(sleeps.size(), 3u);
    }
  }
}

// A clock a little behind the provider's is waited for, then the token
// passes.
TEST_F(SSO, IssuedAtWait) {
  zylauth::SetHooks({.sleep = [this](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    std::this_thread::sleep_for(d);
  }});
  auto o = idToken();
  o.iat = zylidp::ParseTime("+2");
  auto t = zylauth::ParseIDToken(idp_->Mint(o));
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_GE(sleeps[0], 1s);
  EXPECT_LE(sleeps[0], 2s);
}

// The device flow's answers: pending and slow_down keep polling with the
// pause doubled at each slow_down; the requests have the provider's layout.
TEST_F(SSO, DevicePolling) {
  idp_->Script("/oauth/token", R"([{"status":400,"body":{"error":"authorization_pending"}},
      {"status":429,"body":{"error":"slow_down"}},{"status":429,"body":{"error":"slow_down"}},
      {"status":400,"body":{"error":"authorization_pending"}}])");
  std::string before = idp_->Requests();
  testing::internal::CaptureStdout();
  auto rec = login();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 20s}));
  EXPECT_TRUE(exits.empty());
  EXPECT_NE(out.find("Please visit following URL from any device: \n" + idp_->Issuer() +
                     "activate\n\nAnd enter following user_code: \nWDJB-MJHT\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(rec.Alias, "First Zylvanta api");
  EXPECT_EQ(rec.Email, "sso.user@example.com");
  EXPECT_EQ(rec.Token_hash, zylauth::GetToken(rec));
  EXPECT_FALSE(rec.RefreshToken.empty());
  EXPECT_EQ(ReadFile(path()), zylauth::EncodeRecord(rec));
  // No secret reached the terminal.
  EXPECT_EQ(out.find(rec.RefreshToken), std::string::npos);
  EXPECT_EQ(out.find(rec.Token_hash), std::string::npos);

  auto all = nlohmann::json::parse(idp_->Requests());
  auto old = nlohmann::json::parse(before);
  std::vector<nlohmann::json> mine(all.begin() + static_cast<long>(old.size()), all.end());
  ASSERT_EQ(mine.size(), 6u);
  EXPECT_EQ(mine[0]["path"], "/oauth/device/code");
  EXPECT_EQ(mine[0]["content_type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(mine[0]["connection"], "close");
  EXPECT_EQ(mine[0]["body"], "audience=https%3A%2F%2Fsso.test%2Fapi%2Fv1&client_id=" +
                                 std::string(idpsupport::LocalIdp::kClientId) +
                                 "&scope=email+openid+profile+user_metadata+https%3A%2F%2Fzylvanta.com+offline_access");
  std::string dc = mine[1]["body"].get<std::string>();
  EXPECT_TRUE(dc.starts_with("client_id=" + std::string(idpsupport::LocalIdp::kClientId) + "&device_code=device-"))
      << dc;
  EXPECT_TRUE(dc.ends_with("&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code")) << dc;
}

// Renewal by the age of the record, and what fails it.
TEST_F(SSO, Renewal) {
  auto stored = login();
  ASSERT_FALSE(stored.RefreshToken.empty());
  auto store = [&](const std::string& updated, const std::function<void(zylauth::ZylTokenFormat&)>& edit) {
    auto r = stored;
    r.Updated = updated;
    if (edit) edit(r);
    EXPECT_FALSE(zylauth::writeConfig(r));
  };
  struct Case {
    std::string name;
    std::function<std::string()> updated;  // taken just before the renewal
    std::function<void()> before;
    bool renewed;
    std::string err;
    std::function<void(zylauth::ZylTokenFormat&)> edit = {};  // of the stored record
  } cases[] = {
      // A few seconds short of 30 minutes: the clock runs on while the
      // probes are made.
      {"29:55 old", [] { return localTime(-(30 * 60 - 5)); }, {}, false, ""},
      {"in the future", [] { return localTime(3600); }, {}, false, ""},
      {"30:00 old", [] { return localTime(-30 * 60); }, {}, true, ""},
      {"refused", [] { return localTime(-3600); },
       [] {
         idp_->Script("/oauth/token",
                      R"([{"status":403,"body":{"error":"invalid_grant","error_description":"Unknown or invalid refresh token."}}])");
       },
       false, "refresh error: Unknown or invalid refresh token."},
      {"500", [] { return localTime(-3600); }, [] { idp_->Script("/oauth/token", R"([{"status":500,"body":"oops"}])"); }, false,
       "refresh error: Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again later"},
      {"bad proxy", [] { return localTime(-3600); }, [] { envstore::Set("ZYLVANTA_AUTH0_HTTP_PROXY", "http://[::1"); }, false,
       "refresh error: Unable to parse ZYLVANTA_AUTH0_HTTP_PROXY=http://[::1, Error: "},
      {"updated not RFC 3339", [] { return std::string("yesterday"); }, {}, false, "parsing time"},
      // A 200 answer that renews nothing keeps the stored tokens.
      {"200 without a body", [] { return localTime(-3600); },
       [] { idp_->Script("/oauth/token", R"([{"status":200,"body":"not json"}])"); }, false,
       "refresh error: Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again later"},
      {"200 without an access token", [] { return localTime(-3600); },
       [] { idp_->Script("/oauth/token", R"([{"status":200,"body":{"id_token":"x","token_type":"Bearer"}}])"); }, false,
       "refresh error: Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again later"},
      // A fresh record that cannot authenticate sends the caller to a login.
      {"fresh without an access token", [] { return localTime(-60); }, {}, false,
       "refresh error: the stored record holds no access token", [](auto& r) { r.Pkce.reset(); }},
      {"fresh with an empty access token", [] { return localTime(-60); }, {}, false,
       "refresh error: the stored record holds no access token", [](auto& r) { r.Pkce->AccessToken.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    envstore::Unset("ZYLVANTA_AUTH0_HTTP_PROXY");
    std::string updated = c.updated();
    store(updated, c.edit);
    std::string file = ReadFile(path());
    if (c.before) c.before();
    zylauth::ZylTokenFormat got;
    auto err = zylauth::RefreshSSO(got);
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.text().starts_with(c.err)) << err.text();
    }
    EXPECT_TRUE(exits.empty());
    if (c.renewed) {
      EXPECT_NE(got.Updated, updated);
      EXPECT_NE(zylauth::GetToken(got), zylauth::GetToken(stored));
      EXPECT_EQ(got.Token_hash, stored.Token_hash);  // the login's token stays
      EXPECT_EQ(got.RefreshToken, stored.RefreshToken);
      EXPECT_EQ(ReadFile(path()), zylauth::EncodeRecord(got));
      EXPECT_EQ(modeOf(path()), 0600u);
    } else {
      EXPECT_EQ(ReadFile(path()), file);
      EXPECT_EQ(got.Updated, updated);
    }
  }
  envstore::Unset("ZYLVANTA_AUTH0_HTTP_PROXY");
}

// The answers of the provider's token endpoint to a code exchange.
TEST_F(SSO, CodeExchangeOutcomes) {
  struct Case {
    std::string script;
    std::string err, error, desc;
  } cases[] = {
      {"", "authorization error: invalid_grant", "invalid_grant", "Invalid authorization code"},
      {R"([{"status":502,"body":"<html>bad gateway</html>"}])", "authorization error: unknown error", "unknown error",
       "Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again later."},
      {R"([{"status":200,"body":{"access_token":"x","expires_in":"soon"}}])", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    if (!c.script.empty()) idp_->Script("/oauth/token", c.script);
    zylauth::PKCEResponse p;
    auto err = zylauth::getToken("no-such-code", std::string(43, 'v'), p);
    EXPECT_EQ(err ? err.text() : "", c.err);
    EXPECT_EQ(p.Error, c.error);
    EXPECT_EQ(p.ErrorDescription, c.desc);
  }
}

// A token endpoint named with plain http: neither the code and verifier of
// a code exchange nor a refresh token leave the process in clear text, and
// both requests fail.
TEST_F(SSO, SecretsNeverTravelInClearText) {
  // A plain listener on a loopback port that answers every request with a
  // usable token answer and keeps what it received.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  std::string received;
  std::thread server([&] {
    for (;;) {
      pollfd p[2] = {{lfd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || p[1].revents) return;
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};  // a client that stops sending is given up on
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[4096];
      for (;;) {
        size_t head = req.find("\r\n\r\n");
        if (head != std::string::npos) {
          size_t cl = req.find("Content-Length: ");
          size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          if (req.size() >= head + 4 + want) break;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      received += req;
      std::string body = R"({"access_token":"at","id_token":"it","token_type":"Bearer"})";
      std::string ans = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(c, ans.data(), ans.size());
      ::close(c);
    }
  });

  auto s = zylauth::Current();
  s.tenant = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  zylauth::Configure(s);
  zylauth::PKCEResponse p;
  auto codeErr = zylauth::getToken("code-in-the-clear", "verifier-in-the-clear-0123456789abcdefghijklm", p);
  zylauth::RefreshResponse rr;
  auto refreshErr = zylauth::RefreshToken("refresh-in-the-clear", rr);

  (void)!::write(stop[1], "x", 1);
  server.join();
  ::close(stop[0]);
  ::close(stop[1]);
  ::close(lfd);
  EXPECT_TRUE(codeErr);
  EXPECT_EQ(p.Error, "unknown error");
  EXPECT_TRUE(refreshErr);
  EXPECT_EQ(rr.AccessToken, "");
  for (const char* secret : {"code-in-the-clear", "verifier-in-the-clear", "refresh-in-the-clear"})
    EXPECT_EQ(received.find(secret), std::string::npos) << secret;
  EXPECT_TRUE(exits.empty());
}

// The authorisation address: seven parameters in alphabetical order.
TEST_F(SSO, AuthorizationAddress) {
  std::string challenge = zylauth::base64URLEncode(std::string(32, '\xff'));
  EXPECT_EQ(challenge, std::string(42, '_') + "8");
  EXPECT_EQ(zylauth::authorizationURL(challenge, kAud),
            idp_->Issuer() + "authorize?audience=https%3A%2F%2Fsso.test%2Fapi%2Fv1&client_id=" +
                idpsupport::LocalIdp::kClientId + "&code_challenge=" + challenge +
                "&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A9092%2Foauth%2Fcallback"
                "&response_type=code&scope=email+openid+profile+user_metadata+https%3A%2F%2Fzylvanta.com+"
                "offline_access");
}

// A site that takes the connection and never answers (a stalled provider)
// holds no reachability probe past ZYLVANTA_SSO_PROBE_TIMEOUT: the probe
// counts as failed, the internet probe after it too, and that is reported
// and logged.
TEST_F(SSO, StalledProbesAreBounded) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);  // never accepted: the handshake completes, nothing is ever answered
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string stalled = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  envstore::Set("ZYLVANTA_SSO_PROBE_TIMEOUT", "300ms");
  envstore::Set("ZYLVANTA_SSO_TENANT", stalled);
  envstore::Set("ZYLVANTA_SSO_INTERNET_PROBE", stalled + "/internet");
  envstore::Set("ZYLVANTA_VPN", "1");  // the tenant alone
  auto s = zylauth::Settings::FromEnv();
  EXPECT_EQ(s.probeTimeout, 300ms);
  zylauth::Configure(s);
  testsupport::LogLines log;
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  std::thread([done] {
    zylauth::CheckDomains();
    done->set_value();
  }).detach();
  bool ended = fut.wait_for(120s) == std::future_status::ready;
  ASSERT_TRUE(ended) << "the probes never ended";
  EXPECT_EQ(exits, std::vector<int>{1});
  EXPECT_GE(log.Count("Reachability probe of " + stalled + "/ failed"), 1);
  envstore::Unset("ZYLVANTA_SSO_PROBE_TIMEOUT");
  envstore::Unset("ZYLVANTA_SSO_INTERNET_PROBE");
  envstore::Unset("ZYLVANTA_VPN");
  ::close(fd);
}
