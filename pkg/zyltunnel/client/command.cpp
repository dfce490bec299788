#include "pkg/zyltunnel/client/command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "pkg/zyltunnel/cli.h"
#include "pkg/zyltunnel/share/logger.h"
#include "pkg/zyltunnel/share/remote.h"
#include "pkg/zyltunnel/share/signals.h"

namespace client {

zerr::Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view s) {
  std::string orig(s);
  auto bad = [&] { return zerr::Fail(zerr::Error::Msg("time: invalid duration \"" + orig + "\"")); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  static const std::pair<std::string_view, double> units[] = {
      {"ns", 1}, {"us", 1e3}, {"\u00b5s", 1e3}, {"\u03bcs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    std::string num(s.substr(0, i));
    if (num.empty() || num == "." || std::count(num.begin(), num.end(), '.') > 1) return bad();
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && !std::isdigit(static_cast<unsigned char>(s[u])) && s[u] != '.') ++u;
    std::string_view unit = s.substr(0, u);
    if (unit.empty()) return zerr::Fail(zerr::Error::Msg("time: missing unit in duration \"" + orig + "\""));
    double scale = 0;
    for (const auto& [name, sc] : units)
      if (name == unit) scale = sc;
    if (scale == 0) return zerr::Fail(zerr::Error::Msg("time: unknown unit \"" + std::string(unit) + "\" in duration \"" + orig + "\""));
    s.remove_prefix(u);
    total += std::strtold(num.c_str(), nullptr) * scale;
    if (total > 9.2e18L) return bad();
  }
  auto n = static_cast<std::int64_t>(std::llroundl(total));
  return std::chrono::nanoseconds(neg ? -n : n);
}

namespace {

// ---- option parsing -----------------------------------------------------------------
// A small Go-style flag set for the client's options. It stands in for the
// tunnel program's shared option parser and is meant to be replaced by it.

struct Options {
  std::string fingerprint, auth, proxy, hostname;
  std::chrono::nanoseconds keepalive{0}, maxRetryInterval{0};
  int maxRetryCount = -1;
  bool pid = false, verbose = false, tls = true;
  std::vector<std::string> rest;
};

enum class Outcome { Ok, Help, Error };
struct Parsed {
  Outcome outcome = Outcome::Ok;
  std::string message;
  Options o;
};

std::optional<bool> ParseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

Parsed ParseOptions(const std::vector<std::string>& args) {
  Parsed p;
  Options& o = p.o;
  struct Flag {
    bool boolean = false;
    std::function<bool(const std::string&)> set;  // false: not a valid value
  };
  auto text = [](std::string* t) { return Flag{false, [t](const std::string& v) { *t = v; return true; }}; };
  auto duration = [](std::chrono::nanoseconds* t) {
    return Flag{false, [t](const std::string& v) {
                  auto d = ParseGoDuration(v);
                  if (d) *t = *d;
                  return d.has_value();
                }};
  };
  auto boolean = [](bool* t) {
    return Flag{true, [t](const std::string& v) {
                  auto b = ParseBool(v);
                  if (b) *t = *b;
                  return b.has_value();
                }};
  };
  std::map<std::string, Flag> flags{
      {"fingerprint", text(&o.fingerprint)},
      {"auth", text(&o.auth)},
      {"keepalive", duration(&o.keepalive)},
      {"max-retry-count", Flag{false, [&o](const std::string& v) {
                                 char* end = nullptr;
                                 errno = 0;
                                 long n = std::strtol(v.c_str(), &end, 0);
                                 if (v.empty() || *end || errno || n < INT32_MIN || n > INT32_MAX) return false;
                                 o.maxRetryCount = static_cast<int>(n);
                                 return true;
                               }}},
      {"max-retry-interval", duration(&o.maxRetryInterval)},
      {"proxy", text(&o.proxy)},
      {"pid", boolean(&o.pid)},
      {"hostname", text(&o.hostname)},
      {"v", boolean(&o.verbose)},
      {"TLS", boolean(&o.tls)},
  };
  std::size_t i = 0;
  auto fail = [&](std::string m) {
    p.outcome = Outcome::Error;
    p.message = std::move(m);
    return p;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = s[1] == '-' ? 2 : 1;
    if (dashes == 2 && s.size() == 2) {
      ++i;
      break;
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags.find(name);
    if (it == flags.end()) {
      if (name == "help" || name == "h") {
        p.outcome = Outcome::Help;
        return p;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (it->second.boolean) {
      if (!value) value = "true";
      if (!it->second.set(*value))
        return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      continue;
    }
    if (!value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (!it->second.set(*value)) return fail("invalid value \"" + *value + "\" for flag -" + name + ": parse error");
  }
  o.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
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

void StartStats() {
  try {
    std::thread([] { share::GoStats(); }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

int RunClientCommand(std::vector<std::string> args) {
  auto p = ParseOptions(args);
  if (p.outcome != Outcome::Ok) {
    if (p.outcome == Outcome::Error) std::fprintf(stderr, "%s\n", p.message.c_str());
    std::string help = zyltunnel::ClientHelp();
    std::fwrite(help.data(), 1, help.size(), stdout);
    std::fflush(stdout);
    return 1;
  }
  if (p.o.rest.size() < 2) {
    share::StdLog("A server and least one remote is required");
    return 1;
  }
  auto c = NewClient(FromOptions(p.o, nullptr));
  if (!c) {
    share::StdLog("client: " + c.error().text());
    return 1;
  }
  (*c)->log().SetDebug(p.o.verbose);
  if (p.o.pid) {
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
  auto p = ParseOptions(args);
  if (p.outcome != Outcome::Ok) {
    std::fputs("Please see zyltunnel help\n", stdout);
    std::fflush(stdout);
    return zerr::Fail(zerr::Error::Msg(p.outcome == Outcome::Help ? "Please see zyltunnel help"
                                                                  : "Please see zyltunnel help: " + p.message));
  }
  if (p.o.rest.size() < 2) return zerr::Fail(zerr::Error::Msg("A server and least one remote is required"));
  auto c = NewClient(FromOptions(p.o, std::move(ws)));
  if (!c) return zerr::Fail(zerr::Error::Msg("client: " + c.error().text()));
  (*c)->log().SetDebug(p.o.verbose);
  if (p.o.pid) {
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
