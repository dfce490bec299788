#include "tests/idpsupport/local_idp.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "pkg/util/curlx/curlx.h"
#include "tests/support/wait.h"

namespace idpsupport {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

Reply Fetch(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
            const std::string& caFile, long maxSeconds) {
  Reply r;
  curlx::Easy e;
  CURL* c = e.get();
  for (const auto& h : headers) e.AddHeader(h);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, maxSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curlx::Body body;
  if (auto out = e.Perform(body); out.rc == CURLE_OK) {
    r.code = static_cast<int>(out.status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) r.contentType = ct;
  } else {
    r.err = out.error;
  }
  r.body = std::move(body.data);
  return r;
}

std::unique_ptr<LocalIdp> LocalIdp::Start(const std::string& zylidpBin, const std::string& dir) {
  auto idp = std::unique_ptr<LocalIdp>(new LocalIdp);
  idp->dir_ = dir;
  std::string portFile = dir + ".port";
  idp->proc_ = std::make_unique<testsupport::Child>(
      testsupport::ChildOptions{.argv = {zylidpBin, "serve", "--dir", dir, "--port-file", portFile},
                                .stopSignal = SIGTERM});
  if (idp->proc_->pid() < 0) return nullptr;
  if (!testsupport::WaitFor([&] { return !readFile(portFile).empty() || !idp->proc_->Running(); },
                            std::chrono::seconds(20)) ||
      !idp->proc_->Running()) {
    ADD_FAILURE() << "zylidp did not start";
    return nullptr;
  }
  idp->issuer_ = readFile(dir + "/issuer");
  return idp;
}

LocalIdp::~LocalIdp() = default;

idtoken::Settings LocalIdp::SettingsFor(const std::string& audience, const std::string& ns) const {
  idtoken::Settings s;
  s.issuer = issuer_;
  s.audience = audience;
  s.claimNamespace = ns;
  s.caFile = CaFile();
  return s;
}

std::vector<std::string> LocalIdp::EnvFor(const std::string& audience, const std::string& ns,
                                          const std::string& timeout) const {
  std::vector<std::string> env = {"ZYLVANTA_AUTH_ISSUER=" + issuer_, "ZYLVANTA_AUTH_AUDIENCE=" + audience,
                                  "ZYLVANTA_AUTH_NAMESPACE=" + ns, "ZYLVANTA_AUTH_CA_FILE=" + CaFile()};
  if (!timeout.empty()) env.push_back("ZYLVANTA_AUTH_TIMEOUT=" + timeout);
  return env;
}

zylidp::MintOptions LocalIdp::Valid(const std::string& audience) const {
  zylidp::MintOptions o;
  o.iss = issuer_;
  o.aud = {audience};
  o.sub = "auth0|test-user";
  o.iat = zylidp::ParseTime("+0");
  o.exp = zylidp::ParseTime("+3600");
  return o;
}

std::string LocalIdp::Mint(const zylidp::MintOptions& o) const {
  auto t = zylidp::Mint(dir_, o);
  EXPECT_TRUE(t) << (t ? "" : t.error().text());
  return t ? *t : std::string();
}

void LocalIdp::FailKeySet(long n, const std::string& mode) const {
  auto r = Fetch("POST", issuer_ + "control/jwks-fail?n=" + std::to_string(n) + "&mode=" + mode, {}, CaFile());
  EXPECT_EQ(r.code, 200) << r.err << r.body;
}

long LocalIdp::KeySetHits() const {
  auto r = Fetch("GET", issuer_ + "control/jwks-hits", {}, CaFile());
  EXPECT_EQ(r.code, 200) << r.err;
  return std::atol(r.body.c_str());
}

void LocalIdp::Script(const std::string& path, const std::string& answers) const {
  curlx::Easy e;
  CURL* c = e.get();
  char* esc = curl_easy_escape(c, path.c_str(), static_cast<int>(path.size()));
  std::string url = issuer_ + "control/script?path=" + esc;
  curl_free(esc);
  curlx::Body body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, answers.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, CaFile().c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  auto out = e.Perform(body);
  EXPECT_TRUE(out.rc == CURLE_OK && out.status == 200) << out.error << body.data;
}

void LocalIdp::Tokens(const std::string& query) const {
  auto r = Fetch("POST", issuer_ + "control/tokens?" + query, {}, CaFile());
  EXPECT_EQ(r.code, 200) << r.err << r.body;
}

std::string LocalIdp::Requests() const {
  auto r = Fetch("GET", issuer_ + "control/requests", {}, CaFile());
  EXPECT_EQ(r.code, 200) << r.err;
  return r.body;
}

std::vector<std::string> LocalIdp::SsoEnv(const std::string& audience) const {
  std::string tenant = issuer_.substr(0, issuer_.size() - 1);
  return {"ZYLVANTA_SSO_TENANT=" + tenant,
          "ZYLVANTA_SSO_CLIENT_ID=" + std::string(kClientId),
          "ZYLVANTA_SSO_AUDIENCE=" + audience,
          "ZYLVANTA_SSO_SITE=" + tenant,
          "ZYLVANTA_SSO_INTERNET_PROBE=" + tenant,
          "ZYLVANTA_SSO_CA_FILE=" + CaFile()};
}

}  // namespace idpsupport
