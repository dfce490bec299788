// The `client` command: the tunnel client package's command.
#include "pkg/zyltunnel/cli.h"
#include "pkg/zyltunnel/client/command.h"

namespace zyltunnel {

int ClientCommand(const std::vector<std::string>& args) { return client::RunClientCommand(args); }

}  // namespace zyltunnel
