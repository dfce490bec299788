// The `zyltunnel` program: options before the command, then the command.
#include <unistd.h>

#include <string>
#include <vector>

#include "pkg/zyltunnel/cli.h"
#include "pkg/zyltunnel/share/flags.h"
#include "pkg/zyltunnel/share/remote.h"

namespace zyltunnel {

int Main(const std::vector<std::string>& args) {
  share::FlagSet fs;
  bool version = false, v = false, help = false, h = false;
  fs.Bool("version", &version, false);
  fs.Bool("v", &v, false);
  fs.Bool("help", &help, false);
  fs.Bool("h", &h, false);
  if (auto err = fs.Parse(args)) {
    WriteAll(2, err.text() + "\n");
    return 2;
  }
  if (version || v) {
    WriteAll(1, std::string(share::kBuildVersion) + "\n");
    return 1;
  }
  const auto& rest = fs.Args();
  std::string cmd = rest.empty() ? "" : rest[0];
  std::vector<std::string> sub(rest.empty() ? rest.end() : rest.begin() + 1, rest.end());
  if (cmd == "server") return ServerCommand(sub);
  if (cmd == "client") return ClientCommand(sub);
  WriteAll(2, ProgramHelp());
  return 1;
}

}  // namespace zyltunnel

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zyltunnel::Main(args);
}
