// Renewal of the stored record and the probes that precede it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>

#include "pkg/util/envstore/envstore.h"
#include "pkg/util/zfile/zfile.h"
#include "pkg/util/zlog/log.h"
#include "pkg/zylauth/internal.h"
#include "pkg/zylauth/zylauth.h"

namespace zylauth {

Reach domainIsReachable(const std::string& address) {
  Settings s = Current();
  // A probe that does not finish in time is a failed request.
  auto r = detail::Do({.url = address, .caFile = s.caFile, .timeout = s.probeTimeout});
  if (!r) {
    zlog::Printf("Reachability probe of {} failed: {}\n", address, r.error().text());
    auto probe = detail::Do({.url = s.internetProbe, .caFile = s.caFile, .timeout = s.probeTimeout});
    if (!probe) {
      detail::Err("no internet\n");
      detail::Err("Access to " + address + " failed with error " + r.error().text() + "\n");
      detail::Exit(1);
    }
    return {false, 0};
  }
  long st = r->status;
  if (st == 200 || st == 406 || st == 500 || st == 508) return {true, st};
  detail::Err("http error code: " + std::to_string(st) + "\n");
  return {false, st};
}

void CheckDomains() {
  Settings s = Current();
  std::vector<std::string> domains = {s.tenant};
  if (envstore::Get("ZYLVANTA_VPN").empty()) domains.push_back(s.site);
  bool failed = false;
  for (const auto& d : domains) {
    Reach r = domainIsReachable(d + "/");
    if (r.reachable || r.status == 0) continue;
    failed = true;
    detail::Err("The domain " + d + " is not reachable (http error code " + std::to_string(r.status) + ").\n" +
                "Your IT administrator may need to add " + d + " to the domain whitelist.\n" +
                "Please work with your IT administrator to make " + d + " reachable.\n");
  }
  if (failed) detail::Exit(1);
}

zerr::Error RefreshToken(const std::string& refreshToken, RefreshResponse& out) {
  Settings s = Current();
  out = RefreshResponse{};
  std::string proxy = detail::AuthProxy();
  if (!proxy.empty()) {
    if (auto err = detail::ParseProxy(proxy))
      return KindError(ErrorKind::refresh,
                       "Unable to parse ZYLVANTA_AUTH0_HTTP_PROXY=" + proxy + ", Error: " + err.text());
  }
  nlohmann::ordered_json body = {
      {"grant_type", "refresh_token"}, {"client_id", s.clientId}, {"refresh_token", refreshToken}};
  auto r = detail::Do({.method = "POST",
                       .url = s.TokenUrl(),
                       .contentType = "application/json",
                       .body = body.dump(),
                       .close = true,
                       .proxy = proxy,
                       .caFile = s.caFile});
  if (!r) return KindError(ErrorKind::refresh, "Unable to perform POST request to Auth0");
  (void)DecodeRefresh(r->body, out);
  if (!out.Error.empty()) return KindError(ErrorKind::refresh, out.ErrorDescription);
  // A 200 answer without an access token renews nothing: taking it would
  // replace the stored token with an empty one.
  if (r->status != 200 || out.AccessToken.empty())
    return KindError(ErrorKind::refresh,
                     "Got an unparseable error from Auth0. Possibly the Auth0 service is down. Try again later");
  return {};
}

namespace {

zerr::Error NoAccessTokenError() {
  return KindError(ErrorKind::refresh, "the stored record holds no access token", kNoAccessToken);
}

}  // namespace

bool IsNoAccessToken(const zerr::Error& err) { return err && err.code() == kNoAccessToken; }

zerr::Error RefreshSSO(ZylTokenFormat& out) {
  out = ZylTokenFormat{};
  CheckDomains();
  std::string path = getConfigFilename();
  auto read = zfile::ReadFile(path);
  if (!read) return read.error();
  const std::string& text = *read;
  ZylTokenFormat rec;
  if (auto err = DecodeRecord(text, rec)) {
    zlog::Printf("RefreshSSO: Json decode failed for file {}\n", path);
    out = std::move(rec);
    return err;
  }
  out = rec;
  auto updated = detail::ParseRFC3339(rec.Updated);
  if (!updated) {
    zlog::Printf("Token refresh failed: {}\n", updated.error().text());
    return updated.error();
  }
  std::int64_t age = static_cast<std::int64_t>(std::time(nullptr)) - *updated;
  if (age < std::chrono::duration_cast<std::chrono::seconds>(kRenewalAge).count()) {
    // A fresh record without an access token cannot authenticate anyone;
    // calling it a success would keep the caller from logging in.
    if (GetToken(rec).empty()) {
      auto err = NoAccessTokenError();
      zlog::Printf("Token refresh failed: {}\n", err.text());
      return err;
    }
    return {};
  }
  RefreshResponse ans;
  if (auto err = RefreshToken(rec.RefreshToken, ans)) {
    zlog::Printf("Token refresh failed: {}\n", err.text());
    return err;
  }
  if (!rec.Pkce) rec.Pkce = PKCEResponse{};
  rec.Pkce->AccessToken = ans.AccessToken;
  rec.Pkce->IDToken = ans.IDToken;
  rec.Updated = detail::NowRFC3339();
  auto err = writeConfig(rec);
  out = std::move(rec);
  return err;
}

}  // namespace zylauth
