#include "app/api/api.h"

#include "pkg/httpx/fileserve.h"
#include "pkg/util/zlog/log.h"

namespace api {
namespace {

struct ErrorBody {
  std::string error;
  static constexpr auto zjson_fields() { return std::make_tuple(zjson::F("error", &ErrorBody::error)); }
};

// Stands in for the token checks when none are provided: nothing below a
// checked prefix is served without them.
httpx::Middleware refuseAll() {
  return [](httpx::Handler) -> httpx::Handler {
    return [](httpx::ResponseWriter& w, httpx::Request&) { httpx::Error(w, "Unauthorized", 401); };
  };
}

}  // namespace

std::unique_ptr<App> NewApp() {
  auto app = std::make_unique<App>();
  app->Routes.Root = httpx::Router::New();
  return app;
}

void respondError(httpx::ResponseWriter& w, int status, const std::string& message) {
  respondJSON(w, status, ErrorBody{message});
}

void ServeHome(httpx::ResponseWriter& w, httpx::Request& r) {
  zlog::Printf("{}", r.URL());
  if (r.path != "/") {
    httpx::Error(w, "Not found", 404);
    return;
  }
  if (r.method != "GET") {
    httpx::Error(w, "Method not allowed", 405);
    return;
  }
  httpx::ServeFile(w, r, "home.html");
}

void InitApi(App& app, const ApiSettings& s, const ApiMounts& mounts) {
  auto& rt = app.Routes;
  if (!rt.Root) rt.Root = httpx::Router::New();
  auto separate = httpx::Router::New();
  rt.ApiRoot = separate->PathPrefix("/api/v1").Subrouter();
  if (s.control) {
    rt.Enter = rt.ApiRoot->PathPrefix("/enterprise").Subrouter();
    rt.Teams = rt.ApiRoot->PathPrefix("/teams").Subrouter();
    rt.Users = rt.ApiRoot->PathPrefix("/users").Subrouter();
    rt.Project = rt.ApiRoot->PathPrefix("/project").Subrouter();
  }
  if (s.workload) rt.Jobs = rt.ApiRoot->PathPrefix("/jobs").Subrouter();

  rt.Root->Handle("/", ServeHome);

  if (s.control && mounts.projectRoutes) mounts.projectRoutes(*rt.Project, app, s);
  if (s.workload && s.vpn && mounts.jobRunRoutes) mounts.jobRunRoutes(*rt.Jobs, app, s);

  std::vector<std::pair<std::string, std::shared_ptr<httpx::Router>>> trees;
  if (s.control) {
    trees.emplace_back("/api/v1/users", rt.Users);
    trees.emplace_back("/api/v1/project", rt.Project);
  }
  if (s.workload) trees.emplace_back("/api/v1/jobs", rt.Jobs);

  if (s.vpn) {
    for (auto& [prefix, tree] : trees) rt.Root->PathPrefix(prefix).MaxBody(kApiMaxBody).Handler(tree->AsHandler());
    return;
  }
  std::vector<httpx::Middleware> checks;
  if (mounts.authChecks) checks = mounts.authChecks();
  if (checks.empty()) checks.push_back(refuseAll());
  // The checks decide on the header: a request they refuse never has its
  // body read.
  for (auto& [prefix, tree] : trees)
    rt.Root->PathPrefix(prefix).MaxBody(kApiMaxBody).Checks(checks).Handler(tree->AsHandler());
}

}  // namespace api
