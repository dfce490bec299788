// The workload runs: POST "/run" of the jobs sub-tree ("/api/v1/jobs"),
// mounted only in VPN mode. A request names a command to run directly, or
// (client mode) the arguments of the client run tool `zylrun`, which then
// runs as the named account through sudo. The answer is a stream of JSON
// lines, one `model::Job` per output line, flushed as each line is read,
// and a last line when the command fails. The first line sets the status:
// 400 only when the request is refused or the command fails before it
// printed anything, 200 once a line of output went. Client mode runs
//   sudo -E -u USER -- /bin/sh -c 'exec "$0" "$@"' TOOL WORDS...
// so the request's words are only ever arguments (runas.h holds the checks
// it shares with the web form: account names, the per-user work directory
// never reached through a link, private O_EXCL|O_NOFOLLOW input files,
// cloud credentials removed for another account, last-wins environment,
// the 64 KiB line reader).
//
// Threads of one request: the handler's worker thread reads the command's
// standard output, one more thread its standard error; both write under one
// lock, and the closing line is written after both have ended.
#pragma once

#include <string_view>

#include "app/api/api.h"
#include "pkg/httpx/http.h"
#include "pkg/httpx/router.h"

namespace workload {

// Mounts WorkloadRun on "/run" of the jobs sub-tree, method POST.
void InitJobRunRoutes(httpx::Router& jobs, api::App& app);

// The handler. Reads `Root` and `Siteid` of the project settings
// (settings::Current()).
void WorkloadRun(httpx::ResponseWriter& w, httpx::Request& r);

// N when the text is exactly "exit status N" (single spaces), else 0.
int getErrNum(std::string_view text);

}  // namespace workload
