// zyld, the management server of the cloud side.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "cmd/server/commands/command.h"
#include "cmd/server/commands/run.h"
#include "model/records.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/zlog/log.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  envstore::Init();
  zlog::SetStderr();
  commands::ServerConfig cfg = commands::ParseCmd(argc, argv);
  // From here on the log writes plain lines; whatever runs zyld stamps them.
  zlog::SetTimestamps(false);
  if (cfg.Server.Version) {
    std::printf("Server version %s\n", model::BuildVersion);
    return 0;
  }
  try {
    if (auto err = commands::RunServer(cfg, commands::DefaultRoles())) {
      zlog::Print("Fatal error, running server\n");
      return 255;
    }
  } catch (const std::exception& e) {
    zlog::Printf("Fatal error: {}\n", e.what());
    zlog::Print("Fatal error, running server\n");
    return 255;
  }
  return 0;
}
