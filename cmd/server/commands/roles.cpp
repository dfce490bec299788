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
#include "pkg/zyltunnel/server/server.h"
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
  // The tunnel server is built from the Tunnel section and kept for the
  // process's life; it takes "/tunnel" (plain requests there are answered
  // as the tunnel server answers them: forwarded, or 404).
  r.data = [](api::App& app, const ServerConfig& cfg) -> zerr::Error {
    // Without a pairing string "/ws" would admit any peer as the off-prem
    // side, which reaches the on-prem file service.
    if (cfg.Server.Pair.empty())
      return zerr::Error::Msg("the data role needs a pairing string: set pair ([server] pair in .zyld.toml, or --pair)");
    if (cfg.Infra.Control && !cfg.Server.VPN)
      zlog::Print("Warning: the job runner and the session hub are served on plain HTTP: "
                  "pairing strings and tokens cross the network in clear");
    // Never destroyed: its sessions may outlive the listeners at exit.
    static server::Server* tunnel = nullptr;
    server::Config tc{.KeySeed = cfg.Tunnel.KeySeed,
                      .AuthFile = cfg.Tunnel.AuthFile,
                      .Auth = cfg.Tunnel.Auth,
                      .Proxy = cfg.Tunnel.Proxy,
                      .Socks5 = cfg.Tunnel.Socks5,
                      .Reverse = cfg.Tunnel.Reverse};
    auto ts = server::Server::NewServer(tc);
    if (!ts) {
      zlog::Printf("Fatal error: {}\n", ts.error().text());
      std::exit(255);
    }
    tunnel = ts->release();
    tunnel->SetDebug(cfg.Tunnel.Verbose);
    app.Routes.Root->Handle("/tunnel", [t = tunnel](httpx::ResponseWriter& w, httpx::Request& req) {
      t->HandleClientHandler(w, req);
    });
    static std::shared_ptr<zflow::Hub> hub;
    zflow::HubOptions ho{.pair = cfg.Server.Pair,
                         .global = cfg.Server.Global,
                         .validateToken = [](const std::string& t) { return idtoken::ValidateToken(t).has_value(); }};
    // Jobs by bearer token: outside VPN mode, a token whose role the access
    // policy lets GET "/websocket"; a policy that does not load admits no
    // token. In VPN mode only the pairing string admits.
    std::function<bool(const std::string&)> jobToken;
    if (!cfg.Server.VPN) {
      auto engine = auth::InitRbac();
      std::shared_ptr<const rbac::Enforcer> e = engine ? *engine : nullptr;
      jobToken = [e](const std::string& t) {
        idtoken::Settings s = idtoken::Current();
        auto tok = idtoken::ValidateToken(t, s);
        return tok && auth::TokenAllowed(e.get(), *tok, s, "/websocket", "GET");
      };
    }
    hub = zflow::InitZylflowServer(*app.Routes.Root,
                                   {.hub = std::move(ho), .siteid = cfg.Infra.Siteid, .jobToken = std::move(jobToken)});
    return {};
  };
  return r;
}

}  // namespace commands
