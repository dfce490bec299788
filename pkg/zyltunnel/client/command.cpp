#include "pkg/zyltunnel/client/command.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pkg/util/zthread/zthread.h"
#include "pkg/zyltunnel/cli.h"
#include "pkg/zyltunnel/share/flags.h"
#include "pkg/zyltunnel/share/logger.h"
#include "pkg/zyltunnel/share/remote.h"
#include "pkg/zyltunnel/share/signals.h"

namespace client {

namespace {

struct Options {
  std::string fingerprint, auth, proxy, hostname;
  std::chrono::nanoseconds keepalive{0}, maxRetryInterval{0};
  int maxRetryCount = -1;
  bool pid = false, verbose = false, tls = true;
  std::vector<std::string> rest;
};

// The client's flag set; the error is the parser's (share::FlagSet::IsHelp
// for a help request).
zerr::Error ParseOptions(const std::vector<std::string>& args, Options& o) {
  share::FlagSet fs;
  fs.String("fingerprint", &o.fingerprint, "");
  fs.String("auth", &o.auth, "");
  fs.Duration("keepalive", &o.keepalive, std::chrono::nanoseconds(0));
  fs.Int("max-retry-count", &o.maxRetryCount, -1);
  fs.Duration("max-retry-interval", &o.maxRetryInterval, std::chrono::nanoseconds(0));
  fs.String("proxy", &o.proxy, "");
  fs.Bool("pid", &o.pid, false);
  fs.String("hostname", &o.hostname, "");
  fs.Bool("v", &o.verbose, false);
  fs.Bool("TLS", &o.tls, true);
  if (auto err = fs.Parse(args)) return err;
  o.rest = fs.Args();
  return {};
}

Config FromOptions(const Options& o, std::shared_ptr<wetsock::Conn> ws) {
  Config c;
  c.Fingerprint = o.fingerprint;
  c.Auth = o.auth;
  if (c.Auth.empty()) {
    const char* env = std::getenv("AUTH");
    if (env) c.Auth = env;
  }
  c.KeepAlive = o.keepalive;
  c.MaxRetryCount = o.maxRetryCount;
  c.MaxRetryInterval = o.maxRetryInterval;
  c.HTTPProxy = o.proxy;
  c.Server = o.rest[0];
  c.Remotes.assign(o.rest.begin() + 1, o.rest.end());
  c.HostHeader = o.hostname;
  c.TLS = o.tls;
  c.Wsconn = std::move(ws);
  return c;
}

// The statistics task lives as long as the process; one serves the
// command and every in-process tunnel, however many have run.
void StartStats() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto err = zthread::Background().Go([] { share::GoStats(); }))
      share::StdLog("Statistics are not reported: " + err.text());
  });
}

}  // namespace

int RunClientCommand(std::vector<std::string> args) {
  Options o;
  if (auto err = ParseOptions(args, o)) {
    if (!share::FlagSet::IsHelp(err)) zyltunnel::WriteAll(2, err.text() + "\n");
    zyltunnel::WriteAll(1, zyltunnel::ClientHelp());
    return 1;
  }
  if (o.rest.size() < 2) {
    share::StdLog("A server and least one remote is required");
    return 1;
  }
  auto c = NewClient(FromOptions(o, nullptr));
  if (!c) {
    share::StdLog("client: " + c.error().text());
    return 1;
  }
  (*c)->log().SetDebug(o.verbose);
  if (o.pid) {
    if (auto err = zyltunnel::GeneratePidFile()) {
      share::StdLog("generatePidFile: " + err.text());
      return 1;
    }
  }
  StartStats();
  if (auto err = (*c)->Run()) {
    share::StdLog("client: " + err.text());
    return 1;
  }
  return (*c)->Outcome() ? 1 : 0;
}

zerr::Result<std::unique_ptr<Client>> PrepareTunnel(const std::vector<std::string>& args,
                                                    std::shared_ptr<wetsock::Conn> ws) {
  Options o;
  if (auto err = ParseOptions(args, o)) {
    std::fputs("Please see zyltunnel help\n", stdout);
    std::fflush(stdout);
    return zerr::Fail(zerr::Error::Msg(share::FlagSet::IsHelp(err) ? "Please see zyltunnel help"
                                                                   : "Please see zyltunnel help: " + err.text()));
  }
  if (o.rest.size() < 2) return zerr::Fail(zerr::Error::Msg("A server and least one remote is required"));
  auto c = NewClient(FromOptions(o, std::move(ws)));
  if (!c) return zerr::Fail(zerr::Error::Msg("client: " + c.error().text()));
  (*c)->log().SetDebug(o.verbose);
  if (o.pid) {
    if (auto err = zyltunnel::GeneratePidFile()) return zerr::Fail(zerr::Error::Msg("generatePidFile: " + err.text()));
  }
  return c;
}

void RunTunnel(std::unique_ptr<Client> c) {
  StartStats();
  if (auto err = c->Run()) share::StdLog("client: " + err.text());
}

void TunnelClient(const std::vector<std::string>& args, std::shared_ptr<wetsock::Conn> ws) {
  auto c = PrepareTunnel(args, std::move(ws));
  if (!c) {
    share::StdLog(c.error().text());
    return;
  }
  RunTunnel(std::move(*c));
}

}  // namespace client
