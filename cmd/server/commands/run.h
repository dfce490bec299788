// Start-up of zyld: the open-file limit, the port search, the host name,
// the API and the data-role routes, and the listeners.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/api/api.h"
#include "cmd/server/commands/command.h"
#include "pkg/httpx/router.h"
#include "pkg/util/zerr/error.h"

namespace commands {

// The route sets of the roles, provided by the packages that implement
// them (see roles.cpp). What is unset mounts nothing.
struct Roles {
  // Route sets and checks of the REST API (control and workload roles).
  api::ApiMounts api;
  // The data role: builds the tunnel server and mounts the hub routes on
  // app.Routes.Root; an error fails the start.
  std::function<zerr::Error(api::App& app, const ServerConfig& cfg)> data;
  // The login form on the debug listener's router.
  std::function<void(httpx::Router& debug, ServerConfig& cfg)> debugRoutes;
};

// The roles this build of zyld carries.
Roles DefaultRoles();

// Builds everything the roles need (not in client flow).
zerr::Result<std::unique_ptr<api::App>> InitServer(ServerConfig& cfg, const Roles& roles);

// Starts the listeners and serves; returns only with the error of the
// listener it waits on.
zerr::Error RunServer(ServerConfig& cfg, const Roles& roles);

// Raises the soft limit of open files to the hard limit (failures are
// printed and ignored).
void MaxFileLimit();

// The host's fully qualified name, else its plain name.
zerr::Result<std::string> Hostname();

// The TLS files: certdir with "new.crt" / "new.key" appended, cleaned.
std::string CertFile(const ServerConfig& cfg);
std::string KeyFile(const ServerConfig& cfg);

}  // namespace commands
