// The `client` command until the tunnel client is linked in.
#include <unistd.h>

#include "pkg/zyltunnel/cli.h"

namespace zyltunnel {

int ClientCommand(const std::vector<std::string>&) {
  static constexpr char kMsg[] = "client: not built\n";
  (void)!::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  return 1;
}

}  // namespace zyltunnel
