// The interactive login: the browser flow with PKCE and its one-shot
// callback server, and the device flow.
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/httpx/server.h"
#include "pkg/idtoken/jwt.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/subproc/subproc.h"
#include "pkg/zylauth/internal.h"
#include "pkg/zylauth/zylauth.h"

namespace zylauth {
namespace {

const char* kUnparseable = "Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again later.";

// What the callback hands to the waiting login.
struct CallbackResult {
  PKCEResponse Interface;
  zerr::Error Error;
};

using CallbackHandler = std::function<CallbackResult(httpx::ResponseWriter&, httpx::Request&)>;

// A page of the html directory, read when served; an unreadable one is
// sent with an empty body.
void servePage(httpx::ResponseWriter& w, const std::string& name) {
  std::ifstream in("html/" + name, std::ios::binary);
  std::string body;
  if (in) body.assign(std::istreambuf_iterator<char>(in), {});
  w.Header().Set("Content-Type", httpx::DetectContentType(body));
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  if (!body.empty()) (void)w.Write(body);
}

// An HTTP server on the loopback port whose only route is path; the first
// result of the handler is returned, after the server was shut down.
zerr::Result<CallbackResult> startCallbackServer(const std::string& port, const std::string& path,
                                                 const CallbackHandler& handler) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CallbackResult> result;
  bool taken = false;  // a request is being handled to a result
  httpx::Handler h = [&](httpx::ResponseWriter& w, httpx::Request& r) {
    if (r.path != path) {
      httpx::NotFound(w, r);
      return;
    }
    {
      std::lock_guard lk(mu);
      if (taken) {
        // The login is over; a second request is not handled again.
        w.WriteHeader(200);
        return;
      }
      taken = true;
    }
    CallbackResult res = handler(w, r);
    (void)w.Flush();
    std::lock_guard lk(mu);
    result = std::move(res);
    cv.notify_all();
  };
  httpx::ServerOptions o;
  o.maxHandlers = 4;
  o.maxConns = 16;
  httpx::Server server(h, o);
  if (auto err = server.Listen("127.0.0.1:" + port)) return std::unexpected(err);
  if (auto err = server.Start()) return std::unexpected(err);
  CallbackResult out;
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return result.has_value(); });
    out = std::move(*result);
  }
  server.Stop();  // waits for the handler that answered
  return out;
}

std::string randomVerifier() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    // No secure randomness: no login can be made safely.
    detail::Out("Unable to read random bytes for the login\n");
    detail::Exit(1);
  }
  return base64URLEncode(std::string_view(reinterpret_cast<char*>(buf), sizeof buf));
}

std::string sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// The proxy of the interactive login: an unusable value ends the process.
std::string loginProxy() {
  std::string p = detail::AuthProxy();
  if (!p.empty()) {
    if (auto err = detail::ParseProxy(p)) {
      detail::Out("Unable to parse ZYLVANTA_AUTH0_HTTP_PROXY=" + p + ", Error: " + err.text());
      detail::Exit(1);
    }
  }
  return p;
}

bool isTerminal() { return ::isatty(1) == 1; }

// The text with each control character (line breaks, escapes) made a blank.
std::string printable(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return s;
}

// Runs the browser program with the address and waits for it to end. Its
// standard streams are /dev/null rather than pipes: a browser that it
// starts and leaves running would inherit pipes and hold them open, and a
// wait for their end would last as long as that browser, so the callback
// server would never start.
void openAddress(const std::string& program, const std::string& address) {
  subproc::Options opts;
  opts.argv = {program, address};
  opts.discardStdout = true;
  opts.discardStderr = true;
  // What the program does (or that it is missing) is its own business.
  if (auto p = subproc::Process::Start(opts)) (void)p->Wait();
}

zerr::Error runBrowser(const std::string& browser, const std::string& address, PKCEResponse& out,
                       const std::string& verifier) {
  std::string program = browser == "default" ? "xdg-open" : browser;
  openAddress(program, address);
  std::string line = "\nYour [" + browser + "] browser should now be opening:";
  if (isTerminal()) line = "\033[33m" + line + "\033[0m";
  detail::Out(line + "\n" + address + "\n\n");

  auto r = startCallbackServer(kCallbackPort, kCallbackPath, [&](httpx::ResponseWriter& w, httpx::Request& req) {
    std::string code = req.Query("code").value_or("");
    std::string error = printable(req.Query("error").value_or(""));
    // Any web page can send the browser here: what the query says reaches
    // the log and the terminal without control characters.
    std::string desc = printable(req.Query("error_description").value_or(""));
    CallbackResult res;
    if (!error.empty()) {
      res.Interface.Error = error;
      res.Interface.ErrorDescription = desc;
      res.Error = KindError(ErrorKind::authorization, desc);
      // A length makes the empty answer whole once flushed; without one it
      // would go out chunked, and the shutdown that follows the result can
      // cut it before its last chunk.
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(200);
      return res;
    }
    res.Error = getToken(code, verifier, res.Interface);
    servePage(w, res.Error ? "sso_failed.html" : "sso_complete.html");
    return res;
  });
  if (!r) {
    out = PKCEResponse{};
    out.Error = "unknown error";
    out.ErrorDescription = "Unable to start the login callback server on port " + std::string(kCallbackPort) + ": " +
                           r.error().text();
    return KindError(ErrorKind::authorization, "unknown error");
  }
  out = std::move(r->Interface);
  return r->Error;
}

// One device-flow request; every failure ends the process.
detail::HttpReply devicePost(const std::string& url, const std::string& body) {
  std::string proxy = loginProxy();
  auto r = detail::Do({.method = "POST",
                       .url = url,
                       .contentType = "application/x-www-form-urlencoded",
                       .body = body,
                       .close = true,
                       .proxy = proxy,
                       .caFile = Current().caFile});
  if (!r) {
    detail::Out("Unable to construct POST request for Auth0 device: " + r.error().text() + ".");
    detail::Exit(1);
    return {};
  }
  return std::move(*r);
}

void decodeFailed(const zerr::Error& err, const std::string& body) {
  detail::Out("Error unmarshalling data, error: " + err.text() + "\n");
  detail::Out(body + "\n");
  detail::Exit(1);
}

}  // namespace

std::string base64URLEncode(std::string_view bytes) { return idtoken::Base64UrlEncode(bytes); }

std::string authorizationURL(const std::string& challenge, const std::string& audience) {
  Settings s = Current();
  return s.AuthorizeUrl() + "?" +
         detail::FormEncode({{"audience", audience},
                             {"client_id", s.clientId},
                             {"code_challenge", challenge},
                             {"code_challenge_method", "S256"},
                             {"redirect_uri", kRedirectUri},
                             {"response_type", "code"},
                             {"scope", s.scope}});
}

zerr::Error getToken(const std::string& code, const std::string& verifier, PKCEResponse& out) {
  Settings s = Current();
  nlohmann::ordered_json body = {{"grant_type", "authorization_code"},
                                 {"client_id", s.clientId},
                                 {"code_verifier", verifier},
                                 {"code", code},
                                 {"redirect_uri", kRedirectUri}};
  std::string proxy = loginProxy();
  auto r = detail::Do({.method = "POST",
                       .url = s.TokenUrl(),
                       .contentType = "application/json",
                       .body = body.dump(),
                       .proxy = proxy,
                       .caFile = s.caFile});
  out = PKCEResponse{};
  if (!r) {
    out.Error = "unknown error";
    out.ErrorDescription = "Unable to perform POST request to Auth0. Error: " + r.error().text();
    return KindError(ErrorKind::authorization, "unknown error");
  }
  (void)DecodePKCE(r->body, out, false);
  if (!out.Error.empty()) return KindError(ErrorKind::authorization, out.Error);
  if (r->status != 200) {
    out.Error = "unknown error";
    out.ErrorDescription = kUnparseable;
    return KindError(ErrorKind::authorization, "unknown error");
  }
  return {};
}

PKCEResponse deviceAuth(const std::string& audience) {
  Settings s = Current();
  auto first = devicePost(s.DeviceCodeUrl(),
                          detail::FormEncode({{"audience", audience}, {"client_id", s.clientId}, {"scope", s.scope}}));
  if (first.status != 200) {
    detail::Out(kUnparseable);
    detail::Exit(1);
    return {};
  }
  DeviceCodeResponse dc;
  if (auto err = DecodeDeviceCode(first.body, dc)) {
    decodeFailed(err, first.body);
    return {};
  }
  detail::Out("Please visit following URL from any device: \n" + dc.VerificationUri +
              "\n\nAnd enter following user_code: \n" + dc.UserCode + "\n");
  std::string poll = detail::FormEncode({{"client_id", s.clientId},
                                         {"device_code", dc.DeviceCode},
                                         {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}});
  auto pause = s.devicePause;
  for (;;) {
    auto r = devicePost(s.TokenUrl(), poll);
    PKCEResponse p;
    if (auto err = DecodePKCE(r.body, p, true)) {
      decodeFailed(err, r.body);
      return {};
    }
    if (r.status == 200) return p;
    if (p.Error == "authorization_pending") {
      detail::Sleep(pause);
    } else if (p.Error == "slow_down") {
      pause *= 2;
      detail::Sleep(pause);
    } else {
      if (p.Error == "access_denied") detail::Out("Access denied: " + p.ErrorDescription + "\n");
      else if (p.Error == "expired_token") detail::Out("Token expired, please reinitiate the flow\n");
      else if (p.Error == "invalid_grant") detail::Out("Invalid grant: " + p.ErrorDescription + "\n");
      else detail::Out("Unknown Error: " + p.ErrorDescription + "\n");
      detail::Exit(1);
      return {};
    }
  }
}

zerr::Error RunPKCE(const std::string& audience, PKCEResponse& out) {
  std::string verifier = randomVerifier();
  std::string challenge = base64URLEncode(sha256(verifier));
  std::string address = authorizationURL(challenge, audience);
  std::string browser = envstore::Get("ZYLVANTA_BROWSER");
  if (browser.empty() || browser == "none") {
    out = deviceAuth(audience);
    return {};
  }
  return runBrowser(browser, address, out, verifier);
}

zerr::Error LoginSSO(ZylTokenFormat& out) {
  out = ZylTokenFormat{};
  PKCEResponse p;
  if (RunPKCE(Current().audience, p)) {
    detail::Out("Attempt to run the OAuth2 PKCE workflow with a local callback HTTP server failed.\n");
    return zerr::Error::Msg(p.ErrorDescription);
  }
  auto id = ParseIDToken(p.IDToken);
  if (!id) return id.error();
  ZylTokenFormat rec;
  rec.Alias = "First Zylvanta api";
  rec.Scheme = "Bearer";
  rec.Email = id->Email;
  rec.RefreshToken = p.RefreshToken;
  rec.Token_hash = p.AccessToken;
  rec.Token = *id;
  rec.Pkce = p;
  rec.Updated = detail::NowRFC3339();
  if (auto err = writeConfig(rec)) return err;
  out = std::move(rec);
  return {};
}

}  // namespace zylauth
