// The real zyld for tests: started as a Child on 127.0.0.1 in a working
// directory of the test, waited for until it accepts connections, stopped
// and reaped when it goes.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/tls.h"

namespace testsupport {

struct ZyldOptions {
  // The zyld binary.
  std::string bin;
  // Role and flags; "--url 127.0.0.1" and the port flags are added.
  std::vector<std::string> args;
  // zyld's whole environment.
  std::vector<std::string> env;
  // Its working directory (made when missing).
  std::string dir;
  // 0: zyld itself takes the first free port from one chosen here and
  // reports it in port.txt (--search), so a port another test took
  // meanwhile is passed over. Otherwise exactly this port.
  int port = 0;
  // Output files, relative to dir: standard output, and standard error
  // when err is not empty (else it goes with standard output). Appended to.
  std::string out = "zyld.log";
  std::string err;
  // What the destructor sends first (SIGKILL follows after a bounded wait).
  int stopSignal = SIGKILL;
  // How long it may take to accept connections.
  std::chrono::milliseconds bound = std::chrono::seconds(20);
  // More that must hold before it counts as serving (a second listener).
  std::function<bool()> ready;
};

class Zyld : public Child {
 public:
  explicit Zyld(ZyldOptions o);
  // The port it listens on.
  int port() const { return port_; }
  // Whether it accepted connections within the bound; it may have ended
  // instead (its Log() says why). The caller decides whether that fails
  // the test.
  bool serving() const { return serving_; }
  const std::string& dir() const { return dir_; }

 private:
  struct Start;
  static Start Prepare(const ZyldOptions& o);
  Zyld(Start s, ZyldOptions o);
  std::string dir_;
  int port_ = 0;
  bool serving_ = false;
};

// A test CA and a certificate for 127.0.0.1 made in dir; the certificate and
// its key also as dir/certs/new.crt and new.key, where zyld's --certdir
// looks.
TestPki MakeZyldPki(const std::string& dir);

// zyld (the binary bin) in its data role for the pairing pair, working in
// dir with the certificates of MakeZyldPki, its output in dir/zyld.log;
// port as in ZyldOptions. More flags in args.
std::unique_ptr<Zyld> StartDataZyld(const std::string& bin, const std::string& dir, std::vector<std::string> env,
                                    int port = 0, std::vector<std::string> args = {},
                                    const std::string& pair = "the-pair");

}  // namespace testsupport
