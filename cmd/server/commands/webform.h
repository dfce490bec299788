// The web login form on the debug listener: GET "/" renders the
// deployment's login page, POST "/vnc" checks a Unix account's password
// (through `sudo zylhelper --mode authcheck`) and runs one action as that
// account, streaming its output back as plain text. The server's own
// account may also list and destroy projects through two outside scripts.
//
// Both handlers run on the debug listener's worker threads and only read
// the ServerConfig. ZYLVANTA_LOCAL_SERVER, which every action inherits, is
// set once by MountWebForm before the listener opens, never from a request.
//
// What a request sends reaches the programs only as argument vector
// entries or, for the password, on zylhelper's standard input; a form field
// holding a line end or NUL is refused, and the password is read from the
// posted body only, never from the URL. The login page is rendered with
// pkg/pagetmpl, which HTML-escapes every value; an action runs through
// stdbuf and sudo with the fixed shell command line 'exec "$0" "$@"' and
// the words as its arguments. The checker (zylhelper) and the action's
// wrapper lie under the deployment's root; under a relative root they are
// taken from the server's own directory, never looked up in a search path.
#pragma once

#include <string>

#include "cmd/server/commands/command.h"
#include "pkg/httpx/http.h"
#include "pkg/httpx/router.h"

namespace commands {

// The paths of the deployment's files under Root, by mode.
struct WebFormPaths {
  std::string templateFile, zylhelper, vncserver, trackProjects, manualDestroy;
};
WebFormPaths FormPaths(const ServerConfig& cfg);

// Sets ZYLVANTA_LOCAL_SERVER to Hostname ":" Port in the process
// environment store and mounts GET "/" and POST "/vnc" on the router.
void MountWebForm(httpx::Router& debug, ServerConfig& cfg);

void loginFormHandler(const ServerConfig& cfg, httpx::ResponseWriter& w, httpx::Request& r);
void vncSubmitHandler(const ServerConfig& cfg, httpx::ResponseWriter& w, httpx::Request& r);

}  // namespace commands
