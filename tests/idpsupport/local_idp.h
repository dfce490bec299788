// Test side of the local identity provider (tools/zylidp): runs `zylidp
// serve` on a loopback port chosen at run time, mints tokens with its keys,
// flips its key-set failure switch, and makes small HTTPS/HTTP requests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/idtoken/settings.h"
#include "tests/support/child.h"
#include "tools/zylidp/idp.h"

namespace idpsupport {

struct Reply {
  int code = 0;  // 0: no answer (err says why)
  std::string body;
  std::string contentType;
  std::string err;
};

// One request with libcurl (at most maxSeconds). caFile: trusted CA for
// https URLs.
Reply Fetch(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
            const std::string& caFile = "", long maxSeconds = 20);

class LocalIdp {
 public:
  // Starts the provider with its files under dir; fails the test (and
  // returns nullptr) when it does not come up within 20 s.
  static std::unique_ptr<LocalIdp> Start(const std::string& zylidpBin, const std::string& dir);
  ~LocalIdp();

  const std::string& Dir() const { return dir_; }
  const std::string& Issuer() const { return issuer_; }
  std::string CaFile() const { return dir_ + "/ca.pem"; }

  // Settings that trust this provider for the given audience and namespace.
  idtoken::Settings SettingsFor(const std::string& audience, const std::string& ns) const;
  // The same as ZYLVANTA_AUTH_* environment entries for a program.
  std::vector<std::string> EnvFor(const std::string& audience, const std::string& ns,
                                  const std::string& timeout = "") const;

  // Options of a valid RS256 token by key-1 for the audience: this issuer,
  // iat now, exp in an hour.
  zylidp::MintOptions Valid(const std::string& audience) const;
  std::string Mint(const zylidp::MintOptions& o) const;

  // The next n key-set requests fail (n < 0: all): "status" answers 503,
  // "hang" never answers.
  void FailKeySet(long n, const std::string& mode = "status") const;
  // Key-set requests served so far.
  long KeySetHits() const;

  // The login client's identifier the provider knows.
  static constexpr const char* kClientId = "zylidpTestClient0123456789abcdef";
  // The next answers of path, in order: a JSON list of
  // {"status":N,"body":X} (see `zylidp serve --help`).
  void Script(const std::string& path, const std::string& answers) const;
  // Token switches: "badsig=1", "iat=600", "aud=https://other/api/v1".
  void Tokens(const std::string& query) const;
  // The login requests so far, as a JSON list.
  std::string Requests() const;
  // ZYLVANTA_SSO_* entries that point a login at this provider.
  std::vector<std::string> SsoEnv(const std::string& audience) const;

 private:
  std::string dir_, issuer_;
  std::unique_ptr<testsupport::Child> proc_;
};

}  // namespace idpsupport
