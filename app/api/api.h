// The REST API's route tree on the main listener, the home page and the two
// JSON answer forms that the API's handlers share.
//
// Sub-trees "/api/v1/users" and "/api/v1/project" (control role) and
// "/api/v1/jobs" (workload role) hang on the root router by path prefix. In
// VPN mode they are mounted bare; otherwise behind the token and role
// checks, which come first, so that even an unknown path below a prefix
// needs a valid token before it answers 404.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/httpx/http.h"
#include "pkg/httpx/router.h"
#include "pkg/util/zjson/json.h"

namespace api {

// The routers of the API. Every sub-tree is made from ApiRoot, a prefix of
// a separate router that is never served, so its routes are matched against
// the full request path.
struct ZylRouter {
  std::shared_ptr<httpx::Router> Root;     // served by the main listener
  std::shared_ptr<httpx::Router> ApiRoot;  // "/api/v1"
  std::shared_ptr<httpx::Router> Users;    // "/api/v1/users" (control); no routes
  std::shared_ptr<httpx::Router> Teams;    // "/api/v1/teams" (control); never mounted
  std::shared_ptr<httpx::Router> Enter;    // "/api/v1/enterprise" (control); never mounted
  std::shared_ptr<httpx::Router> Project;  // "/api/v1/project" (control)
  std::shared_ptr<httpx::Router> Jobs;     // "/api/v1/jobs" (workload)
  std::shared_ptr<httpx::Router> WS;       // not set
};

// The receiver of the API's handlers; it holds no state.
struct ZylApi {};

// The API object, made at start and kept for the life of the process.
struct App : ZylApi {
  std::map<std::string, std::any> handlers;  // nothing fills or reads it
  ZylRouter Routes;
};

// Makes the App with a new root router (no redirect on trailing slashes).
std::unique_ptr<App> NewApp();

struct ApiSettings {
  std::string root;      // data root
  std::string cloud;     // cloud provider
  bool control = false;
  bool workload = false;
  std::string username;  // cloud Unix user
  bool vpn = false;
  std::int64_t maxChCap = 10;
  std::string siteid;
};

// The route sets and checks that other packages provide. Each is used when
// set; what is unset mounts nothing (and without `authChecks` every request
// below a checked prefix is refused with 401).
struct ApiMounts {
  // The project routes on the Project sub-tree.
  std::function<void(httpx::Router& project, App& app, const ApiSettings& s)> projectRoutes;
  // The workload run route on the Jobs sub-tree (VPN mode only); mounted
  // after the project routes.
  std::function<void(httpx::Router& jobs, App& app, const ApiSettings& s)> jobRunRoutes;
  // The token and role checks in front of the sub-trees outside VPN mode,
  // built once at start (the middleware, then the role check).
  std::function<std::vector<httpx::Middleware>()> authChecks;
};

// The largest request body below the API prefixes: room for a job's input
// file (base64 in `input_content`) and a project's log upload. Everything
// else on the listener keeps the server's default (1 MiB).
inline constexpr std::size_t kApiMaxBody = 64u << 20;

// Builds the API sub-trees and mounts "/" and them on app.Routes.Root.
// Outside VPN mode their token and role checks run on the request's header,
// before its body is read.
void InitApi(App& app, const ApiSettings& s, const ApiMounts& mounts = {});

// The JSON answer: Content-Type "application/json", the status, the JSON
// text of v without a line end.
template <class T>
void respondJSON(httpx::ResponseWriter& w, int status, const T& v) {
  std::string body = zjson::Marshal(v);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

// respondJSON of {"error": message}.
void respondError(httpx::ResponseWriter& w, int status, const std::string& message);

// The home page: GET "/" serves "home.html" from the working directory.
void ServeHome(httpx::ResponseWriter& w, httpx::Request& r);

}  // namespace api
