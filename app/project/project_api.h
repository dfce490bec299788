// The project API under "/api/v1/project": twelve routes through which an
// operator's tools set up the server image and hubs, create, configure,
// apply, back up, restore and tear down a project's cloud infrastructure,
// upload data settings, read the script's outputs, and hand a client log to
// the predictive warmer. Every action runs the deployment's
// terraform_infra.sh through the runner (runner.h) and reads outputs back
// with the parser (parser.h).
//
// Handlers are blocking (an HTTP worker waits for the script runs) and keep
// nothing between requests. Failures are told in the answer record's
// `stdio`; the statuses are those of the route table in project_api.cpp.
// Values from a request that would reach a path, an argument or a TF_VAR_*
// entry (project names, the caller's id and e-mail, the uploaded file's
// name) are checked first: a refused value runs nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/settings/settings.h"
#include "model/records.h"
#include "pkg/httpx/http.h"
#include "pkg/httpx/router.h"
#include "pkg/util/zerr/error.h"

namespace project {

// Where "/orvenq" saves uploaded logs: a directory of their own, made
// mode 0700 by the server's account (an entry of that name that is a link,
// belongs to someone else or is open to others refuses every upload). An
// upload replaces a saved log of the same name.
inline constexpr const char* kOrvenDir = "/tmp/zylvanta-orven/";

// Who is acting: fills the user or fails with a text the handler passes on.
using CallerFunc = std::function<zerr::Error(const httpx::Request&, model::User&)>;

// The caller from the bearer token (or, with provider "local", the JSON
// user record in the "Authorization" header).
CallerFunc TokenCaller(const settings::Infra& s);

class ZylApi {
 public:
  explicit ZylApi(settings::Infra s, CallerFunc caller = nullptr);

  void ProjectCloud(httpx::ResponseWriter& w, httpx::Request& r);
  void ProjectHub(httpx::ResponseWriter& w, httpx::Request& r);
  void ProjectInit(httpx::ResponseWriter& w, httpx::Request& r);
  void Orven(httpx::ResponseWriter& w, httpx::Request& r);
  void ProjectVars(httpx::ResponseWriter& w, httpx::Request& r);
  void ProjectApply(httpx::ResponseWriter& w, httpx::Request& r);
  void ProjectDeleteCluster(httpx::ResponseWriter& w, httpx::Request& r);
  void ProjectDeleteInfra(httpx::ResponseWriter& w, httpx::Request& r);
  void ProjectBackup(httpx::ResponseWriter& w, httpx::Request& r);
  void ProjectRestore(httpx::ResponseWriter& w, httpx::Request& r);
  void ProjectUpload(httpx::ResponseWriter& w, httpx::Request& r);
  void ProjectOutput(httpx::ResponseWriter& w, httpx::Request& r);

 private:
  // The caller, with its identity fields checked; the error's text is
  // what the handler answers.
  zerr::Error callerOf(const httpx::Request& r, model::User& u) const;
  // The start of the routes whose body names the project: the caller, the
  // body, then the name `nameOf` reads from it. False with the reason in
  // `st` when one is refused (the route answers 400).
  template <class Body, class NameOf>
  bool acceptNamedBody(const httpx::Request& r, model::User& u, Body& body, model::Stdio& st, NameOf nameOf,
                       bool logDecodeError = false) const;
  // The same for the routes that name the project in the query key
  // "project" and send the cloud key as the body.
  bool acceptProjectQuery(const httpx::Request& r, model::User& u, std::string& project, model::CloudKey& key,
                          model::Stdio& st) const;

  settings::Infra s_;
  CallerFunc caller_;
};

// Registers the twelve routes on the project sub-tree, in the order
// "/projectCloud" (GET), "/projectHub", "/projectInit", "/orvenq",
// "/projectVars", "/projectApply", "/projectDeleteCluster",
// "/projectDeleteInfra", "/projectBackup", "/projectRestore",
// "/projectUpload" (POST) and "/projectOutput" (GET), served by one ZylApi
// holding the settings.
void InitProjectConfigRoutes(httpx::Router& project, settings::Infra s, CallerFunc caller = nullptr);

}  // namespace project
