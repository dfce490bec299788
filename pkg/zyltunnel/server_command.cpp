// The `server` command: a tunnel server on a listener of its own.
#include <unistd.h>

#include <cstdlib>

#include "pkg/util/zthread/zthread.h"
#include "pkg/zyltunnel/cli.h"
#include "pkg/zyltunnel/server/server.h"
#include "pkg/zyltunnel/share/flags.h"
#include "pkg/zyltunnel/share/logger.h"
#include "pkg/zyltunnel/share/signals.h"

namespace zyltunnel {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int ServerCommand(const std::vector<std::string>& args) {
  share::FlagSet fs;
  std::string host, p, port;
  server::Config cfg;
  bool pid = false, verbose = false;
  fs.String("host", &host, "");
  fs.String("p", &p, "");
  fs.String("port", &port, "");
  fs.String("key", &cfg.KeySeed, "");
  fs.String("authfile", &cfg.AuthFile, "");
  fs.String("auth", &cfg.Auth, "");
  fs.String("proxy", &cfg.Proxy, "");
  fs.Bool("socks5", &cfg.Socks5, false);
  fs.Bool("reverse", &cfg.Reverse, false);
  fs.Bool("pid", &pid, false);
  fs.Bool("v", &verbose, false);
  if (auto err = fs.Parse(args)) {
    if (!share::FlagSet::IsHelp(err)) WriteAll(2, err.text() + "\n");
    WriteAll(1, ServerHelp());
    return 1;
  }
  if (host.empty()) host = Env("HOST");
  if (host.empty()) host = "0.0.0.0";
  if (port.empty()) port = p;
  if (port.empty()) port = Env("PORT");
  if (port.empty()) port = "8080";
  if (cfg.KeySeed.empty()) cfg.KeySeed = Env("ZYLTUNNEL_KEY");

  auto s = server::Server::NewServer(cfg);
  if (!s) Fatal("server: " + s.error().text());
  (*s)->SetDebug(verbose);
  if (pid) {
    if (auto err = GeneratePidFile()) Fatal("generatePidFile: " + err.text());
  }
  if (auto err = zthread::Background().Go(share::GoStats))
    share::StdLog("Statistics are not reported: " + err.text());
  if (auto err = (*s)->Run(host, port)) Fatal("server: " + err.text());
  return 0;
}

}  // namespace zyltunnel
