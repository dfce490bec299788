// The websocket routes of zyld's data role, mounted on the server's root
// router beside the session hub:
//
//   "/ws"         the session hub (ws_hub.h)
//   "/echo"       echoes every message (4 KiB at most) with its type; an
//                 echo silent for 60 s is closed
//   "/websocket"  the job runner: one process per connection from a Job
//   "/pprof"      starts the profiling listener (once, loopback only)
//   "/stat"       one text frame with the hub's on-prem byte counters
//   "/requeue"    plain HTTP: runs $TERRAFORM_ROOT/bin/requeue.sh
//
// "/tunnel" belongs to the tunnel server and is mounted by the start-up.
//
// Admission of "/websocket", "/requeue", "/pprof" and "/stat": the request
// carries X-Zylvanta-Pair equal to the server's (non-empty) pairing
// string, or "Authorization: Bearer <token>" whose token passes the token
// check and holds a role the access policy lets GET "/websocket"
// (ZflowOptions::jobToken; without it, as in VPN mode, only the pairing
// string admits). Global mode does not lift this (it admits hub sessions
// only). A refused job connection is closed with "Unauthorized"; the other
// three are answered 401 without an upgrade. A job's `user` must name an
// account, may not be read by sudo as an option or a numeric id and holds
// no control character; no word or environment entry holds a NUL.
//
// Threads: every handler runs on an HTTP worker thread; a job's handler
// runs the process bridge (pkg/libwsbridge) and returns once the process
// has ended; "/echo" runs on its connection's strand and holds no thread.
// Upgraded connections of "/echo", and apart from them those of the other
// three, count against maxUpgraded; each stops counting against the
// server's handler pool.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/zflow/ws_hub.h"
#include "pkg/httpx/router.h"
#include "pkg/util/zerr/error.h"

namespace zflow {

struct ZflowOptions {
  // The hub's settings: the pairing string, global mode and the token
  // check; the job runner admits by the same pairing string and check.
  HubOptions hub;
  // The site id: part of client-mode work directories, and ZYLVANTA_SITE
  // in the process environment (so in every job's).
  std::string siteid;
  // Whether a bearer token admits a job (its signature, claims and role);
  // unset: bearer tokens admit nothing.
  std::function<bool(const std::string& token)> jobToken;
  // Upgraded connections of "/echo" at once, and apart from them of
  // "/websocket", "/stat" and "/pprof" (so echoes, which need no
  // credential, never take an admitted caller's place); an upgrade beyond
  // them is answered 503.
  int maxUpgraded = 1024;
  // The profiling listener's address.
  std::string pprofAddr = "127.0.0.1:6060";
};

// Stores the site id in the environment (a failure ends the process with
// status 1), mounts the routes above on root and creates the hub (which
// starts its relay task). Called once, before the listener starts.
std::shared_ptr<Hub> InitZylflowServer(httpx::Router& root, ZflowOptions opts);

}  // namespace zflow
