// zylsnap, the tree copier: warms a fetching file system or copies a cached
// tree out through the on-prem client's debug API; with "-D" anywhere on its
// command line it runs as the local daemon instead.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/zylrpc/snapshot_c.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/zylsnap/daemon.h"
#include "pkg/zylsnap/engine.h"

// Status of a run under "--on-fail fatal" in which objects failed.
constexpr int kObjectsFailed = 2;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  envstore::Init();
  // This program makes no snapshots.
  zyl_register_snapshot_routine(zyl_snapshot_stub);
  std::vector<std::string> args(argv, argv + argc);
  for (const auto& a : args)
    if (a == "-D") return zylsnap::RunDaemon();

  zylsnap::Engine engine;
  if (auto st = engine.Init(args)) std::_Exit(*st);
  if (auto st = engine.Run(false)) std::_Exit(*st);
  // The verdict waits until everything queued has been stored: a copy that
  // stored nothing of what it listed did not succeed, whatever --on-fail.
  auto failed = engine.Finish();
  zylsnap::Out(engine.DrainedLine());
  if (failed) return *failed;
  if (engine.args().onFail == zylsnap::FailAction::Fatal && engine.counter().failCnt.load() > 0)
    return kObjectsFailed;
  return 0;
}
