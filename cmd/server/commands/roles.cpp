// The route sets that this build of zyld mounts for its roles. Packages
// that implement a role plug in here.
#include <cstdlib>

#include "app/auth/auth.h"
#include "app/project/project_api.h"
#include "app/settings/settings.h"
#include "app/workload/workload_api.h"
#include "app/zflow/ws_hub.h"
#include "app/zflow/ws_router.h"
#include "pkg/idtoken/validate.h"
#include "pkg/util/zlog/log.h"
#include "cmd/server/commands/run.h"
#include "cmd/server/commands/webform.h"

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
  // The project routes; they record the project settings first (an
  // unreadable Google credentials file ends the start with status 1).
  r.api.projectRoutes = [](httpx::Router& project, api::App&, const api::ApiSettings& s) {
    auto st = settings::FromConfig(s.root, s.cloud, s.username, s.vpn, s.maxChCap, s.siteid);
    if (!st) {
      zlog::Print(st.error().text());
      std::exit(1);
    }
    settings::Record(*st);
    project::InitProjectConfigRoutes(project, *st);
  };
  // The workload run route (VPN mode). It reads the data root and the site
  // tag from the project settings; without the control role nothing else
  // records them, so they are recorded here from the same configuration.
  r.api.jobRunRoutes = [](httpx::Router& jobs, api::App& app, const api::ApiSettings& s) {
    if (!s.control) {
      auto st = settings::FromConfig(s.root, s.cloud, s.username, s.vpn, s.maxChCap, s.siteid);
      if (!st) {
        zlog::Print(st.error().text());
        std::exit(1);
      }
      settings::Record(*st);
    }
    workload::InitJobRunRoutes(jobs, app);
  };
  // The login form on the debug listener.
  r.debugRoutes = MountWebForm;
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
