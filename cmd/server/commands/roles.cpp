// The route sets that this build of zyld mounts for its roles. Packages
// that implement a role plug in here.
#include "app/auth/auth.h"
#include "app/zflow/ws_router.h"
#include "pkg/idtoken/validate.h"
#include "cmd/server/commands/run.h"

namespace commands {

Roles DefaultRoles() {
  Roles r;
  // api.projectRoutes: the project routes; api.jobRunRoutes: the workload
  // run route; data: tunnel server and hub routes; debugRoutes: the login
  // form.
  //
  // The bearer-token middleware and the role check, built when the API is
  // (outside VPN mode only); the identity provider comes from the
  // environment (ZYLVANTA_AUTH_*), the policy from ./auth_model.conf and
  // ./policy.csv.
  r.api.authChecks = [] { return auth::ApiChecks(); };
  // The data role: the session hub at "/ws" and the other hub routes
  // (jobs, echo, traffic, profiling, requeue); on-prem sessions outside
  // VPN mode, and jobs, are admitted by the same token check as the API.
  r.data = [](api::App& app, const ServerConfig& cfg) -> zerr::Error {
    static std::shared_ptr<zflow::Hub> hub;
    zflow::HubOptions ho{.pair = cfg.Server.Pair,
                         .global = cfg.Server.Global,
                         .validateToken = [](const std::string& t) { return idtoken::ValidateToken(t).has_value(); }};
    hub = zflow::InitZylflowServer(*app.Routes.Root, {.hub = std::move(ho), .siteid = cfg.Infra.Siteid});
    return {};
  };
  return r;
}

}  // namespace commands
