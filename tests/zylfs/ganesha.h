// A private NFS-Ganesha daemon for tests: Debian's ganesha.nfsd with this
// tree's module, on a free port of 127.0.0.1, in a temporary directory.
// Needs root; Skip() says why the daemon cannot run here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/wait.h"

namespace zylfstest {

using testsupport::WaitFor;

// Why a private daemon cannot run here, or empty when it can.
std::string GaneshaUnavailable();

class Ganesha {
 public:
  // `exports` is the configuration text of the EXPORT blocks (and any
  // other top-level blocks, such as CACHE and WS); "@DIR@" in it stands
  // for the daemon's own directory.
  // `env` is added to the daemon's environment ("NAME=value").
  explicit Ganesha(std::string exports, std::vector<std::string> env = {});
  ~Ganesha();
  Ganesha(const Ganesha&) = delete;
  Ganesha& operator=(const Ganesha&) = delete;

  // Starts the daemon and waits (bounded) until it accepts connections.
  // Returns an error text, empty on success.
  std::string Start();
  void Stop();
  // Ends the daemon at once with SIGKILL, as a crash would.
  void Kill();
  int port() const { return port_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  // The running daemon (null when stopped).
  testsupport::Child* process() const { return proc_.get(); }
  const std::string& dir() const { return dir_; }
  // The daemon's log file and its standard error (the embedded client's
  // lines when it has no log path).
  std::string Log() const;
  // nfs://127.0.0.1/<pseudo path>?version=4&nfsport=<port>
  std::string Url(const std::string& path) const;
  // Before Start: serve NFSv3 as well (MOUNT on a free port of its own;
  // needs rpcbind, see RpcbindUnavailable). Exports then say
  // "Protocols = 3, 4; Transports = TCP;".
  void EnableNfs3() { nfs3_ = true; }
  // nfs://127.0.0.1/<export Path>?version=3&nfsport=<port>&mountport=<port>
  std::string Url3(const std::string& exportPath) const;

 private:
  std::string dir_;
  std::string exports_;
  std::vector<std::string> env_;
  int port_ = 0;
  int mntPort_ = 0;
  bool nfs3_ = false;
  std::unique_ptr<testsupport::Child> proc_;
};

// Why NFSv3 cannot be served here (rpcbind does not answer on 127.0.0.1),
// or empty when it can.
std::string RpcbindUnavailable();

using testsupport::Child;

// Runs a program with a time limit (killed after `seconds`; status -1 then).
inline testsupport::Outcome RunArgs(const std::vector<std::string>& argv, int seconds = 20) {
  return testsupport::Run({.argv = argv}, std::chrono::seconds(seconds));
}
inline testsupport::Outcome RunTool(const std::string& prog, const std::string& arg, int seconds = 20) {
  return RunArgs({prog, arg}, seconds);
}

}  // namespace zylfstest
