#include "tests/support/zyld.h"

#include <cstdlib>
#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/wait.h"

namespace testsupport {

namespace fs = std::filesystem;

struct Zyld::Start {
  ChildOptions child;
  int port = 0;  // the port asked for (the first one tried with --search)
};

Zyld::Start Zyld::Prepare(const ZyldOptions& o) {
  fs::create_directories(o.dir);
  std::error_code ec;
  fs::remove(o.dir + "/port.txt", ec);  // left by an earlier run in the same place
  Zyld::Start s;
  s.port = o.port ? o.port : FreePort();
  std::vector<std::string> argv = {o.bin};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  argv.insert(argv.end(), {"--url", "127.0.0.1", "--port", std::to_string(s.port)});
  if (o.port == 0) argv.insert(argv.end(), {"--search", "--log", "port.txt"});
  s.child = ChildOptions{.argv = std::move(argv),
                         .env = o.env,
                         .dir = o.dir,
                         .out = o.dir + "/" + o.out,
                         .err = o.err.empty() ? std::string() : o.dir + "/" + o.err,
                         .stopSignal = o.stopSignal};
  return s;
}

Zyld::Zyld(ZyldOptions o) : Zyld(Prepare(o), o) {}

Zyld::Zyld(Start s, ZyldOptions o) : Child(std::move(s.child)), dir_(o.dir), port_(s.port) {
  serving_ = WaitFor(
      [&] {
        if (!Running()) return true;
        if (o.port == 0) {
          std::string digits = ReadFile(dir_ + "/port.txt");
          if (digits.empty()) return false;
          port_ = std::atoi(digits.c_str());
        }
        return CanConnect(port_) && (!o.ready || o.ready());
      },
      o.bound) &&
             Running();
}

TestPki MakeZyldPki(const std::string& dir) {
  auto pki = MakeTestPki(dir);
  fs::create_directories(dir + "/certs");
  fs::copy_file(pki.certFile, dir + "/certs/new.crt", fs::copy_options::overwrite_existing);
  fs::copy_file(pki.keyFile, dir + "/certs/new.key", fs::copy_options::overwrite_existing);
  return pki;
}

std::unique_ptr<Zyld> StartDataZyld(const std::string& bin, const std::string& dir, std::vector<std::string> env,
                                    int port, std::vector<std::string> args, const std::string& pair) {
  std::vector<std::string> all = {"--data", "--pair", pair, "--certdir", dir + "/certs/"};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<Zyld>(ZyldOptions{.bin = bin, .args = std::move(all), .env = std::move(env), .dir = dir, .port = port});
}

}  // namespace testsupport
