// Single sign-on for the on-prem client and the tunnel client: the
// interactive login at the identity provider (browser with PKCE and a
// one-shot callback server on localhost:9092, or the device flow), the
// credentials record and its file, the ID-token check, the renewal of a
// stored record and the probes of the provider's and the maker's sites.
//
// Callers run RefreshSSO first and LoginSSO only when it fails. Both block
// their caller for their whole run. Some outcomes end the process on
// purpose (a failed device flow, unreachable domains, an unusable
// configuration directory): they go through Hooks::exit.
//
// Secrets: access, ID and refresh tokens, authorisation codes and the code
// verifier never reach a log or the terminal; only the user code of the
// device flow is printed, because the user has to type it.
//
// The provider and the sites are spoken to over https only (redirects
// included). zylc installs the login as its clib::TokenLogin.
//
// Threads: every function may run on any thread; nothing here holds shared
// state except the settings and the hooks, each under its own lock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace zylauth {

// ---- settings ------------------------------------------------------------------

struct Settings {
  // https base address of the provider's tenant, without a trailing "/".
  std::string tenant = "https://zylvanta.us.auth0.com";
  // The login client's identifier at the provider.
  std::string clientId = "Zq4mT8vLr2NcY7hW1pKxB3sJ9dGf6uAe";
  // The identifier of the server API; the hub demands it as the audience.
  std::string audience = "https://api.zylvanta.com/api/v1";
  std::string scope = "email openid profile user_metadata https://zylvanta.com offline_access";
  // The maker's web site, probed by CheckDomains.
  std::string site = "https://zylvanta.com";
  // A well-known public site, fetched only when a domain probe fails.
  std::string internetProbe = "https://www.debian.org";
  // PEM bundle that may sign the provider's and the sites' certificates;
  // empty: the system's trusted roots.
  std::string caFile;
  // First pause between device-code polls (doubled at every "slow_down").
  std::chrono::milliseconds devicePause{5000};
  // The bound of each reachability probe (CheckDomains and the internet
  // probe after a failed one); a probe that runs out fails.
  std::chrono::milliseconds probeTimeout{15000};

  std::string TokenUrl() const { return tenant + "/oauth/token"; }
  std::string DeviceCodeUrl() const { return tenant + "/oauth/device/code"; }
  std::string AuthorizeUrl() const { return tenant + "/authorize"; }
  std::string JwksUrl() const { return tenant + "/.well-known/jwks.json"; }

  // Defaults overridden by ZYLVANTA_SSO_TENANT, _CLIENT_ID, _AUDIENCE,
  // _SCOPE, _SITE, _INTERNET_PROBE, _CA_FILE, _POLL_PAUSE and _PROBE_TIMEOUT
  // ("250ms", "5s").
  static Settings FromEnv();
};

// The settings of this process: those given to Configure, else (read once)
// Settings::FromEnv().
Settings Current();
void Configure(Settings s);

// The callback of the browser login.
inline constexpr const char* kCallbackPort = "9092";
inline constexpr const char* kCallbackPath = "/oauth/callback";
inline constexpr const char* kRedirectUri = "http://localhost:9092/oauth/callback";
// A clock further behind the provider than this is not waited for.
inline constexpr std::chrono::seconds kMaxIssuedAtWait{300};
// A record this old is renewed.
inline constexpr std::chrono::minutes kRenewalAge{30};

// Seams for tests; the defaults end the process (flushing standard output
// and error) and sleep.
struct Hooks {
  std::function<void(int status)> exit;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Runs between the write of a new credentials file and its rename.
  std::function<void()> beforeRename;
};
void SetHooks(Hooks h);

// ---- records -------------------------------------------------------------------

struct IDToken {
  std::string Email;
  double Exp = 0;
  std::string Aud;
  bool Email_verified = false;
  double Iat = 0;
  std::string Iss;
  std::string Sub;
  std::string Name;  // "user" in the file
};

struct PKCEResponse {
  std::string AccessToken;
  std::int64_t ExpiresIn = 0;
  std::string IDToken;
  std::string Scope;
  std::string TokenType;
  std::string RefreshToken;
  std::string Error;
  std::string ErrorDescription;
};

struct DeviceCodeResponse {
  std::string DeviceCode, UserCode, VerificationUri, VerificationUriComplete;
  std::int64_t ExpiresIn = 0, Internal = 0;
};

struct RefreshResponse {
  std::string AccessToken;
  std::string ExpiresIn;  // the provider sends a number, which is skipped
  std::string IDToken, Scope, TokenType, Error, ErrorDescription;
};

// The credentials record.
struct ZylTokenFormat {
  std::string Updated;
  std::string Alias;
  std::string Email;
  std::string RefreshToken;
  std::string Token_hash;
  std::string Scheme;
  std::string ApiEndpointUrl;
  std::optional<IDToken> Token;
  std::optional<PKCEResponse> Pkce;
};

// The renewed access token ("" without a PKCE answer).
std::string GetToken(const ZylTokenFormat& r);
std::string GetEmail(const ZylTokenFormat& r);
std::string GetUser(const ZylTokenFormat& r);

// The record as the credentials file holds it: members in field order,
// four blanks per level, no trailing line break.
std::string EncodeRecord(const ZylTokenFormat& r);
// Decodes members in document order; the first that does not fit stops
// it with an error, leaving the ones before it set.
zerr::Error DecodeRecord(std::string_view text, ZylTokenFormat& out);
// Lenient decoders of the provider's answers: members of the wrong type
// are skipped; strict makes the first one an error.
zerr::Error DecodePKCE(std::string_view text, PKCEResponse& out, bool strict);
zerr::Error DecodeRefresh(std::string_view text, RefreshResponse& out);
zerr::Error DecodeDeviceCode(std::string_view text, DeviceCodeResponse& out);

// ---- errors --------------------------------------------------------------------

enum class ErrorKind { authorization, refresh, tokenInvalid, tokenIssuedAt };
// "authorization error", "refresh error", "token invalid error", "token
// issued at error", then ": " and the note when there is one.
// `code` marks an error that callers must tell apart (kNoAccessToken).
zerr::Error KindError(ErrorKind k, std::string_view note = {}, std::int64_t code = 0);
inline constexpr std::int64_t kNoAccessToken = 1;
// True for RefreshSSO's failure on a fresh record that holds no access
// token: nothing to renew, and nothing a new login should overwrite.
bool IsNoAccessToken(const zerr::Error& err);

// ---- credentials store -----------------------------------------------------------

// <base>/.config/zylvanta/credentials.db, the base being ZYLVANTA_CONFIGDIR
// or the home directory; the directory is created (0755). Ends the process
// with status 1 when it cannot be.
std::string getConfigFilename();
// Stores the record under <path>.lck: a new file beside the old one, mode
// 0600, synced, renamed over it. A lock held elsewhere skips the write
// (no error): the other writer's record stays.
zerr::Error writeConfig(const ZylTokenFormat& r);

// ---- ID token --------------------------------------------------------------------

// Checks an ID token: RS256 only, the key from the key set's first key
// with the token's kid (fetched with up to 3 retries), exp/iat/nbf when
// present. A clock behind by up to 5 minutes is waited for.
zerr::Result<IDToken> ParseIDToken(const std::string& token);
// The PEM certificate for a kid from a key-set document (first match).
zerr::Result<std::string> PemCertForKid(std::string_view jwks, const std::string& kid);

// ---- login -----------------------------------------------------------------------

// The interactive login; on success the record is stored too.
zerr::Error LoginSSO(ZylTokenFormat& out);
zerr::Error RunPKCE(const std::string& audience, PKCEResponse& out);
// Never returns a failure: every failure ends the process with status 1.
PKCEResponse deviceAuth(const std::string& audience);
std::string authorizationURL(const std::string& challenge, const std::string& audience);
std::string base64URLEncode(std::string_view bytes);
zerr::Error getToken(const std::string& code, const std::string& verifier, PKCEResponse& out);

// ---- renewal and probes ------------------------------------------------------------

// Renews the stored record when it is 30 minutes old or older; out holds
// whatever was read, also on failure.
zerr::Error RefreshSSO(ZylTokenFormat& out);
zerr::Error RefreshToken(const std::string& refreshToken, RefreshResponse& out);
// Ends the process with status 1 when the provider or the maker's site
// does not answer as it should.
void CheckDomains();
struct Reach {
  bool reachable = false;
  long status = 0;
};
Reach domainIsReachable(const std::string& address);

}  // namespace zylauth
