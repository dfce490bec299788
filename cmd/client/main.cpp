// zylc, the on-prem client: serves the on-prem tree to the cloud side
// through the server's session hub.
#include <csignal>
#include <thread>

#include "app/zylrpc/snapshot_c.h"
#include "cmd/client/command/command.h"
#include "pkg/clib/client.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/limit/limit.h"
#include "pkg/util/zlog/log.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  envstore::Init();
  // This program makes no snapshots: a request for one ends it.
  zyl_register_snapshot_routine(zyl_snapshot_stub);
  zlog::SetStderr();
  auto conf = command::ParseCmd(argc, argv);
  limit::MaxFileLimit();
  auto client = clib::Client::New(conf);
  clib::Setlogfile();
  client->RunClient();
}
