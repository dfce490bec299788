// The workload runs: POST "/run" of the jobs sub-tree ("/api/v1/jobs"),
// mounted only in VPN mode. A request names a command to run directly, or
// (client mode) the arguments of the client run tool `zylrun`, which then
// runs as the named account through sudo. The answer is a stream of JSON
// lines, one `model::Job` per output line, flushed as each line is read,
// and a last line when the command fails.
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
