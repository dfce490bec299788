// The process log of zylc: standard error until Setlogfile runs, then the
// file named by ZYLVANTA_ZYLC_LOG_PATH or standard output.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "pkg/clib/client.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/zlog/log.h"

namespace clib {
namespace {
std::mutex logMu;
std::string logfile;  // empty: the log goes to standard output
}  // namespace

void Setlogfile() {
  std::string path = envstore::Get("ZYLVANTA_ZYLC_LOG_PATH");
  std::lock_guard lk(logMu);
  // Appending, so that the lines of this run follow those of earlier runs
  // and an older, longer log never shows through after them.
  if (path.empty() || !zlog::SetOutputFile(path)) {
    zlog::SetStdout();
    logfile.clear();
    return;
  }
  logfile = path;
}

void Truncatelogfile() {
  std::lock_guard lk(logMu);
  if (logfile.empty()) return;
  if (::truncate(logfile.c_str(), 0) != 0) return;
  // The old handle is closed once the new one is in place; lines written
  // meanwhile go whole to one or the other.
  (void)zlog::SetOutputFile(logfile);
}

}  // namespace clib
