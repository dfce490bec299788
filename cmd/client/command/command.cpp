#include "cmd/client/command/command.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <toml++/toml.h>

#include "pkg/util/envstore/envstore.h"
#include "pkg/util/tomlcfg/flags.h"
#include "pkg/util/tomlcfg/tomlcfg.h"
#include "pkg/util/zlog/log.h"

namespace command {
namespace {

using tomlcfg::Kind;

// One setting: its flag (if any) and its place in the file.
struct Setting {
  const char* flag;     // "" for a file-only setting
  Kind kind;            // kind of the flag
  Kind field;           // kind of the record's field
  const char* help;
  const char* def;
  const char* section;  // lower-case section of the file
  const char* key;      // lower-case key of the file
  bool hidden;
  std::function<void(ServerConfig&, const std::string&)> set;  // from canonical text
};

using S = std::string;
#define STR(field) [](ServerConfig& c, const S& v) { c.field = v; }
#define BOOL(field) [](ServerConfig& c, const S& v) { c.field = v == "true"; }

const std::vector<Setting>& settings() {
  static const std::vector<Setting> s = {
      {"port", Kind::Int, Kind::String, "Network port of server", "8087", "server", "port", false, STR(Server.Port)},
      {"url", Kind::String, Kind::String, "URL or IP address of server", "127.0.0.1", "server", "url", false,
       STR(Server.Url)},
      {"pair", Kind::String, Kind::String, "Pair check string", "", "server", "pair", false, STR(Server.Pair)},
      {"debugport", Kind::Int, Kind::String, "Debug port of server", "9090", "server", "debugport", false,
       STR(Server.DebugPort)},
      {"debugurl", Kind::String, Kind::String, "URL or IP address of debug server", "127.0.0.1", "server", "debugurl",
       false, STR(Server.DebugUrl)},
      {"user", Kind::String, Kind::String, "Login username", "", "server", "user", false, STR(Server.User)},
      {"password", Kind::String, Kind::String, "Password in plain text", "", "server", "password", false,
       STR(Server.Pass)},
      {"config-file", Kind::String, Kind::String, "Name of config file", ".zylc.toml", "", "", false, nullptr},
      {"onprem", Kind::Bool, Kind::Bool, "onprem client", "true", "client", "onprem", true, BOOL(Client.Onprem)},
      {"VPN", Kind::Bool, Kind::Bool, "VPN network", "false", "client", "vpn", true, BOOL(Client.VPN)},
      {"cli", Kind::Bool, Kind::Bool, "Drop into shell", "false", "client", "cli", false, BOOL(Client.Cli)},
      {"exclude", Kind::String, Kind::String, "Exclude filter file path", "", "client", "exclude", false,
       STR(Client.Exclude)},
      {"max_ch_cap", Kind::Int, Kind::Int, "Max RPC Channel", "10", "client", "max_ch_cap", true,
       [](ServerConfig& c, const S& v) { c.Client.Max_ch_cap = std::strtoll(v.c_str(), nullptr, 10); }},
      {"global", Kind::Bool, Kind::Bool, "global cache", "false", "client", "global", true, BOOL(Client.Global)},
      // Settable in the file only.
      {"", Kind::String, Kind::String, "", "", "server", "certificate", true, STR(Server.Cert)},
  };
  return s;
}

#undef STR
#undef BOOL

// The flags as the command line reads them.
const std::vector<tomlcfg::FlagSpec>& flagSpecs() {
  static const std::vector<tomlcfg::FlagSpec> specs = [] {
    std::vector<tomlcfg::FlagSpec> v;
    for (const auto& f : settings())
      if (*f.flag)
        v.push_back({f.flag, f.kind, f.help, f.def, f.hidden});
    return v;
  }();
  return specs;
}

}  // namespace

std::string Usage() { return tomlcfg::Usage("zylc", flagSpecs()); }

Parsed ParseArgs(const std::vector<std::string>& args, const std::string& home, const std::string& root) {
  Parsed p;
  tomlcfg::CommandLine cl = tomlcfg::ParseFlags("zylc", flagSpecs(), args);
  if (cl.exitCode >= 0) {
    p.err = std::move(cl.err);
    p.out = std::move(cl.out);
    p.exitCode = cl.exitCode;
    return p;
  }
  std::map<std::string, std::string>& given = cl.given;  // flag name -> canonical value

  // The configuration name: the config-file value without its ".toml".
  std::string value = given.count("config-file") ? given["config-file"] : ".zylc.toml";
  std::string name;
  if (value.empty()) {
    name = ".zylc";
  } else {
    auto slash = value.rfind('/');
    std::string base = slash == std::string::npos ? value : value.substr(slash + 1);
    auto dot = base.rfind('.');
    std::string ext = dot == std::string::npos ? "" : base.substr(dot);
    if (ext != ".toml") {
      p.fatal = "Filename extension is invaild: " + value + " \n";
      p.exitCode = 1;
      return p;
    }
    name = value.substr(0, value.size() - ext.size());
  }
  std::optional<std::string> found;
  for (const std::string& dir : {root, std::string("./"), home + "/"}) {
    std::string cand = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name + ".toml";
    if (tomlcfg::IsRegularFile(cand)) {
      found = cand;
      break;
    }
  }
  toml::table tbl;
  if (found) {
    try {
      tbl = toml::parse_file(*found);
    } catch (const toml::parse_error& e) {
      if (name != ".zylc") {
        p.fatal = "Error reading config file, While parsing config: " + std::string(e.description());
        p.exitCode = 1;
        return p;
      }
    } catch (const std::exception& e) {
      if (name != ".zylc") {
        p.fatal = "Error reading config file, " + std::string(e.what());
        p.exitCode = 1;
        return p;
      }
    }
  }
  tomlcfg::FileValues fv = tomlcfg::Normalise(tbl);

  // Flag given, else the file, else the default.
  std::vector<std::string> convErrs;
  for (const auto& f : settings()) {
    if (!f.set) continue;
    std::string v = f.def;
    if (auto g = *f.flag ? given.find(f.flag) : given.end(); g != given.end()) {
      v = g->second;
    } else if (const toml::node* n = tomlcfg::Lookup(fv, f.section, f.key)) {
      std::string err;
      auto c = tomlcfg::WeakConvert(*n, f.field, std::string(f.section) + "." + f.key, err);
      if (c) v = *c;
      else convErrs.push_back(err);
    }
    f.set(p.cfg, v);
  }
  p.out += tomlcfg::DecodeErrors(convErrs);
  return p;
}

std::shared_ptr<ServerConfig> ParseCmd(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Parsed p = ParseArgs(args, envstore::Get("HOME"));
  if (!p.err.empty()) std::fputs(p.err.c_str(), stderr);
  if (!p.out.empty()) {
    std::fputs(p.out.c_str(), stdout);
    std::fflush(stdout);
  }
  if (!p.fatal.empty()) zlog::Print(p.fatal);
  if (p.exitCode >= 0) std::exit(p.exitCode);
  return std::make_shared<ServerConfig>(std::move(p.cfg));
}

std::shared_ptr<ServerConfig> NewClientConfig(const std::string& url, const std::string& port,
                                              const std::string& debugurl, const std::string& debugport, bool prem,
                                              const std::string& exclude, bool vpn, const std::string& pair,
                                              std::int64_t Max_ch_cap, bool Global) {
  auto c = std::make_shared<ServerConfig>();
  c->Server.Url = url.empty() ? "127.0.0.1" : url;
  c->Server.Port = port;
  c->Server.Pair = pair;
  c->Server.DebugUrl = debugurl.empty() ? "127.0.0.1" : debugurl;
  c->Server.DebugPort = debugport;
  c->Server.User.clear();
  c->Server.Pass.clear();
  c->Server.Cert.clear();
  c->Client.Onprem = prem;
  c->Client.Cli = false;
  c->Client.Exclude = exclude;
  c->Client.VPN = vpn;
  c->Client.Max_ch_cap = Max_ch_cap;
  c->Client.Global = Global;
  return c;
}

}  // namespace command
