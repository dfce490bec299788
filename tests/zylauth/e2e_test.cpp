// zylc outside VPN mode against a real zyld hub and the local identity
// provider over HTTPS: the browser and device logins, the renewal of a
// stored record, the fallback to a login, the hub's refusal of a token for
// another audience, and the outcomes that end the client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "tests/support/child.h"
#include "tests/support/net.h"
#include "tests/support/zyld.h"
#include "tests/idpsupport/local_idp.h"
#include "tests/support/files.h"
#include "tests/support/tls.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using testsupport::Child;
using testsupport::MakeZyldPki;

namespace {

using testsupport::ReadFile;
using testsupport::WaitFor;

const std::string kAud = "https://zyld.sso.test/api/v1", kNs = "https://zyld.sso.test";

void writeFile(const std::string& p, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

class SsoEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::MakeTempDir("zylauth-e2e");
    idp = idpsupport::LocalIdp::Start(ZYLIDP_BIN, dir + "/idp");
    ASSERT_TRUE(idp);
    auto pki = MakeZyldPki(dir);
    home = dir + "/zylc";
    writeFile(home + "/.zylc.toml", "[Server]\ncertificate = \"" + pki.caFile + "\"\n");
    writeFile(home + "/html/sso_complete.html", "<html><body>Login complete</body></html>");
    writeFile(home + "/html/sso_failed.html", "<html><body>Login failed</body></html>");
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir};
    for (auto& e : idp->EnvFor(kAud, kNs)) env.push_back(e);
    zyld = testsupport::StartDataZyld(ZYLD_BIN, dir, env);
    ASSERT_TRUE(zyld->serving()) << zyld->Log();
    port = zyld->port();
  }
  void TearDown() override {
    zylc.reset();
    zyld.reset();
    idp.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::unique_ptr<Child> StartZylc(const std::string& browser = "", const std::string& log = "zylc.log") {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home, "ZYLVANTA_SSO_POLL_PAUSE=20ms"};
    for (auto& e : idp->SsoEnv(kAud)) env.push_back(e);
    if (!browser.empty()) env.push_back("ZYLVANTA_BROWSER=" + browser);
    return std::make_unique<Child>(
        std::vector<std::string>{ZYLC_BIN, "--url", "127.0.0.1", "--port", std::to_string(port), "--pair",
                                 "the-pair", "--debugport", "0"},
        home, env, dir + "/" + log);
  }
  // A "browser" that detaches and then requests url (the authorisation
  // address when empty, following its redirect), retrying until the
  // callback listens; the answer goes to page.
  std::string Browser(const std::string& name, const std::string& url, const std::string& page) {
    std::string script = dir + "/" + name;
    std::string target = url.empty() ? "$(curl -sS --noproxy '*' --cacert '" + idp->CaFile() +
                                           "' -o /dev/null -w '%{redirect_url}' \"$1\") || exit 1"
                                     : "'" + url + "'";
    writeFile(script,
              "#!/bin/sh\n"
              "(\n"
              "  loc=" + target + "\n"
              "  i=0\n"
              "  while [ $i -lt 600 ]; do\n"
              "    curl -sSf --noproxy '*' -D '" + page + ".head' -o '" + page + "' \"$loc\" && touch '" + page + "' && exit 0\n"
              "    i=$((i+1)); sleep 0.05\n"
              "  done\n"
              // Like a real browser, the detached part keeps the
              // program's standard output and error open.
              ") </dev/null &\n",
              0755);
    return script;
  }
  std::string credentials() const { return home + "/.config/zylvanta/credentials.db"; }
  nlohmann::json record() const { return nlohmann::json::parse(ReadFile(credentials()), nullptr, false); }
  bool admitted(Child& c, int times = 1) const {
    return WaitFor([&] { return c.Count("Connection is Ready") >= times || !c.Running(); }) &&
           c.Count("Connection is Ready") >= times;
  }
  // The grants asked of the token endpoint so far.
  std::vector<std::string> grants() const {
    std::vector<std::string> out;
    for (const auto& r : nlohmann::json::parse(idp->Requests())) {
      if (r["path"] != "/oauth/token") continue;
      std::string body = r["body"];
      auto j = nlohmann::json::parse(body, nullptr, false);
      if (!j.is_discarded()) out.push_back(j.value("grant_type", ""));
      else out.push_back(body.substr(body.find("grant_type=") + 11));
    }
    return out;
  }
  // Makes the stored record look `minutes` old.
  void age(int minutes) {
    auto r = record();
    std::time_t t = std::time(nullptr) - minutes * 60;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    r["updated"] = buf;
    writeFile(credentials(), r.dump(4), 0600);
  }

  std::string dir, home;
  int port = 0;
  std::unique_ptr<idpsupport::LocalIdp> idp;
  std::unique_ptr<testsupport::Zyld> zyld;
  std::unique_ptr<Child> zylc;
};

// The browser login: the "browser" is run and waited for, then detaches and
// follows the redirect until the callback listens; the page is served, the
// record stored, and zylc admitted by its access token. A later start
// within 30 minutes uses the record without a request.
TEST_F(SsoEndToEnd, BrowserLoginAdmits) {
  std::string page = dir + "/page.html", script = Browser("browser.sh", "", page);
  zylc = StartZylc(script);
  ASSERT_TRUE(admitted(*zylc)) << zylc->Log();
  EXPECT_EQ(ReadFile(page), "<html><body>Login complete</body></html>");
  EXPECT_NE(zylc->Log().find("\nYour [" + script + "] browser should now be opening:\n" + idp->Issuer() + "authorize?"),
            std::string::npos)
      << zylc->Log();
  struct stat st{};
  ASSERT_EQ(::stat(credentials().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto r = record();
  for (const char* k : {"updated", "alias", "email", "refresh_token", "token", "auth_scheme", "id_token", "pkce_response"})
    EXPECT_TRUE(r.contains(k)) << k;
  EXPECT_FALSE(r.contains("endpoint"));
  EXPECT_EQ(r["id_token"]["user"], "SSO User");
  EXPECT_EQ(grants(), std::vector<std::string>{"authorization_code"});
  EXPECT_NE(zyld->Log().find("Register: "), std::string::npos) << zyld->Log();
  // Neither token nor code reaches a log.
  for (const std::string& secret : {r["token"].get<std::string>(), r["refresh_token"].get<std::string>()}) {
    EXPECT_EQ(zylc->Log().find(secret), std::string::npos);
    EXPECT_EQ(zyld->Log().find(secret), std::string::npos);
  }
  EXPECT_EQ(zylc->Log().find("code-"), std::string::npos);

  zylc.reset();
  auto again = StartZylc("", "zylc-2.log");
  ASSERT_TRUE(admitted(*again)) << again->Log();
  EXPECT_EQ(grants().size(), 1u);
}

// The device login with pending and slow_down answers, then renewal of a
// record 30 minutes old, then a refused renewal that falls back to a login.
TEST_F(SsoEndToEnd, DeviceLoginRenewalAndFallback) {
  idp->Script("/oauth/token", R"([{"status":400,"body":{"error":"authorization_pending"}},
      {"status":429,"body":{"error":"slow_down"}}])");
  zylc = StartZylc();
  ASSERT_TRUE(admitted(*zylc)) << zylc->Log();
  EXPECT_NE(zylc->Log().find("And enter following user_code: \nWDJB-MJHT\n"), std::string::npos) << zylc->Log();
  std::string loginToken = record()["token"];
  EXPECT_EQ(record()["pkce_response"]["access_token"], loginToken);
  zylc.reset();

  age(30);
  zylc = StartZylc("", "zylc-renew.log");
  ASSERT_TRUE(admitted(*zylc)) << zylc->Log();
  auto r = record();
  EXPECT_EQ(r["token"], loginToken);
  EXPECT_NE(r["pkce_response"]["access_token"], loginToken);
  EXPECT_EQ(grants().back(), "refresh_token");
  zylc.reset();

  age(45);
  idp->Script("/oauth/token",
              R"([{"status":403,"body":{"error":"invalid_grant","error_description":"Unknown or invalid refresh token."}}])");
  size_t before = grants().size();
  zylc = StartZylc("", "zylc-fallback.log");
  ASSERT_TRUE(admitted(*zylc)) << zylc->Log();
  EXPECT_NE(zylc->Log().find("Token refresh failed: refresh error: Unknown or invalid refresh token.\n"),
            std::string::npos)
      << zylc->Log();
  auto g = grants();
  ASSERT_EQ(g.size(), before + 2);
  EXPECT_EQ(g[before], "refresh_token");
  EXPECT_EQ(g[before + 1], "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  EXPECT_NE(record()["token"], loginToken);
}

// A token for another audience: the hub answers "no" and the client keeps
// dialling, with the same stored record.
TEST_F(SsoEndToEnd, WrongAudienceIsRefusedAndRedialled) {
  idp->Tokens("aud=https://other.test/api/v1");
  zylc = StartZylc();
  ASSERT_TRUE(WaitFor([&] { return zylc->Count("Received auth failure. Try renewing the token") >= 3; }))
      << zylc->Log();
  EXPECT_TRUE(zylc->Running());
  EXPECT_EQ(zylc->Count("Connection is Ready"), 0);
  EXPECT_NE(zyld->Log().find("Validation failed Invalid audience."), std::string::npos) << zyld->Log();
  EXPECT_EQ(grants().size(), 1u);  // one login, then the stored record
}

// Outcomes that end the client with status 1, and what it prints.
TEST_F(SsoEndToEnd, EndingOutcomes) {
  const std::string page = dir + "/page.html";
  const std::string callback = "http://localhost:9092/oauth/callback";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string text;
    std::string browser = "";
    std::string pageText = "";  // what the browser received
  } cases[] = {
      {"expired device code",
       [&] { idp->Script("/oauth/token", R"([{"status":400,"body":{"error":"expired_token"}}])"); },
       "Token expired, please reinitiate the flow\n"},
      {"access denied",
       [&] {
         idp->Script("/oauth/token",
                     R"([{"status":403,"body":{"error":"access_denied","error_description":"User refused"}}])");
       },
       "Access denied: User refused\n"},
      {"device code endpoint down", [&] { idp->Script("/oauth/device/code", R"([{"status":503,"body":"down"}])"); },
       "Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again later."},
      {"bad signature", [&] { idp->Tokens("badsig=1"); },
       "Authentication Failed: token invalid error: crypto/rsa: verification error \n"},
      {"tenant answers 404",
       [&] { idp->Script("/", R"([{"status":404,"body":"nope"},{"status":404,"body":"nope"}])"); },
       "http error code: 404\n"},
      {"callback with an error", [] {}, "Authentication Failed: User said no \n", "error", ""},
      // A forged callback cannot put escapes or line breaks into the log.
      {"callback with control characters", [] {}, "Authentication Failed: User [31m  said no \n", "forged", ""},
      {"callback without a code", [] {}, "Authentication Failed: Invalid authorization code \n", "empty",
       "<html><body>Login failed</body></html>"},
      {"callback without pages", [&] { fs::remove_all(home + "/html"); },
       "Authentication Failed: Invalid authorization code \n", "empty", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(credentials(), ec);
    idp->Tokens("badsig=0");
    c.setup();
    std::string browser;
    fs::remove(page, ec);
    fs::remove(page + ".head", ec);
    if (c.browser == "error")
      browser = Browser("deny.sh", callback + "?error=access_denied&error_description=User%20said%20no", page);
    else if (c.browser == "forged")
      browser = Browser("forged.sh", callback + "?error=access_denied&error_description=User%1b%5b31m%0d%0asaid%20no", page);
    else if (c.browser == "empty")
      browser = Browser("empty.sh", callback, page);
    auto z = StartZylc(browser, "zylc-end-" + std::to_string(++n) + ".log");
    EXPECT_TRUE(WaitFor([&] { return !z->Running(); })) << z->Log();
    if (z->Running()) z->Signal(SIGKILL);
    EXPECT_EQ(z->Wait(), 1) << z->Log();
    EXPECT_NE(z->Log().find(c.text), std::string::npos) << z->Log();
    EXPECT_FALSE(fs::exists(credentials()));
    if (c.browser == "error") {
      EXPECT_NE(z->Log().find("Attempt to run the OAuth2 PKCE workflow with a local callback HTTP server failed.\n"),
                std::string::npos);
    }
    if (!browser.empty()) {
      EXPECT_TRUE(WaitFor([&] { return fs::exists(page); }));
      EXPECT_EQ(ReadFile(page), c.pageText);
      // Every answer carries its length: the server's shutdown right after
      // the result cannot leave the browser with a cut answer.
      std::string head = ReadFile(page + ".head");
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
      EXPECT_NE(head.find("\r\ncontent-length: " + std::to_string(c.pageText.size()) + "\r\n"), std::string::npos)
          << head;
      EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
    }
  }
}

}  // namespace
