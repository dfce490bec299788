#include "cmd/server/commands/command.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <toml++/toml.h>

#include "pkg/util/envstore/envstore.h"
#include "pkg/util/tomlcfg/flags.h"
#include "pkg/util/tomlcfg/tomlcfg.h"
#include "pkg/util/zlog/log.h"

namespace commands {
namespace {

using tomlcfg::Kind;

struct Flag {
  const char* name;
  Kind kind;
  const char* help;
  const char* def;      // default as text
  const char* section;  // file binding; "" for none
  const char* key;
  bool hidden;
  std::function<void(ServerConfig&, const std::string&)> set;  // from canonical text
};

using S = std::string;
#define STR(field) [](ServerConfig& c, const S& v) { c.field = v; }
#define BOOL(field) [](ServerConfig& c, const S& v) { c.field = v == "true"; }

const std::vector<Flag>& flags() {
  static const std::vector<Flag> f = {
      {"port", Kind::Int, "Network port of server", "443", "server", "port", false, STR(Server.Port)},
      {"url", Kind::String, "IP address of server", "0.0.0.0", "server", "url", true, STR(Server.Url)},
      {"pair", Kind::String, "Pairing check string", "", "server", "pair", false, STR(Server.Pair)},
      {"config-file", Kind::String, "Name of config file", ".zyld.toml", "", "", false, nullptr},
      {"cli", Kind::Bool, "drop into shell", "false", "server", "cli", false, nullptr},
      {"root", Kind::String, "Data root directory", "./", "infra", "root", false, STR(Infra.Root)},
      {"certdir", Kind::String, "Certificate root directory", "/opt/zylvanta/zylflow/bin/", "infra", "certdir", false,
       STR(Infra.Certdir)},
      {"control", Kind::Bool, "Enable control flow", "false", "infra", "control", false, BOOL(Infra.Control)},
      {"workload", Kind::Bool, "Enable workload flow", "false", "infra", "workload", false, BOOL(Infra.Workload)},
      {"data", Kind::Bool, "Enable data flow", "false", "infra", "data", false, BOOL(Infra.Data)},
      {"cloud", Kind::String, "Cloud Provider", "aws", "infra", "cloud", false, STR(Infra.Cloud)},
      {"VPN", Kind::Bool, "Inside VPN", "false", "server", "vpn", false, BOOL(Server.VPN)},
      {"Max_ch_cap", Kind::Int, "WAN throghput size", "10", "server", "max_ch_cap", false,
       [](ServerConfig& c, const S& v) { c.Server.Max_ch_cap = std::strtoll(v.c_str(), nullptr, 10); }},
      {"version", Kind::Bool, "Print software release version", "false", "server", "version", false,
       BOOL(Server.Version)},
      {"search", Kind::Bool, "Search next open port", "false", "server", "search", false, BOOL(Server.Search)},
      {"log", Kind::String, "Dump port in a file", "log", "server", "log", false, STR(Server.Log)},
      {"servermap", Kind::String, "Comma-separated list of location=ip:port pairs", "", "server", "servermap_raw", false,
       nullptr},
      {"username", Kind::String, "Cloud Unix Username", "ubuntu", "infra", "username", false, STR(Infra.Username)},
      {"siteid", Kind::String, "Site tag", "", "infra", "siteid", false, STR(Infra.Siteid)},
      {"keyseed", Kind::String, "An optional string to seed the generation of a ECDSA public and private key pair", "",
       "tunnel", "keyseed", false, STR(Tunnel.KeySeed)},
      {"authfile", Kind::String, "An optional path to a users.json file", "", "tunnel", "authfile", false,
       STR(Tunnel.AuthFile)},
      {"auth", Kind::String,
       "An optional string representing a single user with full access, in the form of <user:pass>", "", "tunnel",
       "auth", false, STR(Tunnel.Auth)},
      {"proxy", Kind::String,
       "Specifies another HTTP server to proxy requests to when zyltunnel receives a normal HTTP request", "", "tunnel",
       "proxy", false, STR(Tunnel.Proxy)},
      {"socks5", Kind::Bool, "Allow clients to access the internal SOCKS5 proxy", "false", "tunnel", "socks5", false,
       BOOL(Tunnel.Socks5)},
      {"reverse", Kind::Bool, "Allow clients to specify reverse port forwarding remotes in addition to normal remotes.",
       "false", "tunnel", "reverse", false, BOOL(Tunnel.Reverse)},
      {"verbose", Kind::Bool, "Debug verbose", "false", "tunnel", "verbose", false, BOOL(Tunnel.Verbose)},
      {"global", Kind::Bool, "Global cache", "false", "server", "global", false, BOOL(Server.Global)},
      {"debugport", Kind::Int, "Debug port of server", "8888", "server", "debugport", false, STR(Server.DebugPort)},
      {"debugurl", Kind::String, "URL or IP address of debug server", "", "server", "debugurl", false,
       STR(Server.DebugUrl)},
      {"clientflow", Kind::Bool, "Client version", "false", "client", "clientflow", false, BOOL(Client.Clientflow)},
  };
  return f;
}

#undef STR
#undef BOOL

// The flags as the command line reads them.
const std::vector<tomlcfg::FlagSpec>& flagSpecs() {
  static const std::vector<tomlcfg::FlagSpec> specs = [] {
    std::vector<tomlcfg::FlagSpec> v;
    for (const auto& f : flags()) v.push_back({f.name, f.kind, f.help, f.def, f.hidden});
    return v;
  }();
  return specs;
}

std::string trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n\v\f");
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace

std::string Usage() { return tomlcfg::Usage("zyld", flagSpecs()); }

Parsed ParseArgs(const std::vector<std::string>& args, const std::string& home) {
  Parsed p;
  tomlcfg::CommandLine cl = tomlcfg::ParseFlags("zyld", flagSpecs(), args);
  if (cl.exitCode >= 0) {
    p.err = std::move(cl.err);
    p.out = std::move(cl.out);
    p.exitCode = cl.exitCode;
    return p;
  }
  std::map<std::string, std::string>& given = cl.given;  // flag name -> canonical value

  // The configuration file.
  std::string name = given.count("config-file") ? given["config-file"] : ".zyld.toml";
  std::string baseName = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  std::string ext;
  if (auto dot = baseName.rfind('.'); dot != std::string::npos) ext = baseName.substr(dot);
  if (name.empty()) {
    name = ".zyld";  // an empty name is the default file without its extension
    ext.clear();
  }
  if (!ext.empty() && ext != ".toml") {
    p.fatal = "Filename extension is invaild: " + name + " \n";
    p.exitCode = 1;
    return p;
  }
  std::string stem = ext.empty() ? name : name.substr(0, name.size() - ext.size());
  std::optional<std::string> found;
  for (const std::string& dir : {std::string("/"), std::string("./"), home + "/"}) {
    std::string cand = dir + stem + ".toml";
    if (tomlcfg::IsRegularFile(cand)) {
      found = cand;
      break;
    }
  }
  toml::table root;
  if (!found) {
    if (stem != ".zyld") {
      p.fatal = "Error reading config file, " + stem + ".toml";
      p.exitCode = 1;
      return p;
    }
  } else {
    try {
      root = toml::parse_file(*found);
    } catch (const std::exception&) {
      p.fatal = "Error reading config file, " + stem + ".toml";
      p.exitCode = 1;
      return p;
    }
  }
  tomlcfg::FileValues fv = tomlcfg::Normalise(root);

  // Flag, else file, else default.
  std::vector<std::string> convErrs;
  std::string servermapRaw;
  for (const auto& f : flags()) {
    std::string v = f.def;
    if (auto g = given.find(f.name); g != given.end()) {
      v = g->second;
    } else if (*f.section) {
      if (const toml::node* n = tomlcfg::Lookup(fv, f.section, f.key)) {
        std::string err;
        // port and debugport are texts that the command line takes as numbers.
        Kind fk = f.set && f.kind == Kind::Int && std::string_view(f.name) != "Max_ch_cap" ? Kind::String : f.kind;
        auto c = tomlcfg::WeakConvert(*n, fk, std::string(f.section) + "." + f.key, err);
        if (c) v = *c;
        else convErrs.push_back(err);
      }
    }
    if (std::string_view(f.name) == "servermap") servermapRaw = v;
    if (f.set) f.set(p.cfg, v);
  }
  // Keys of the file that have no flag.
  struct Extra {
    const char* section;
    const char* key;
    std::string* into;
  } extras[] = {{"client", "ip", &p.cfg.Client.Ip}, {"infra", "hostname", &p.cfg.Infra.Hostname}};
  for (auto& x : extras) {
    if (const toml::node* n = tomlcfg::Lookup(fv, x.section, x.key)) {
      std::string err;
      auto c = tomlcfg::WeakConvert(*n, Kind::String, std::string(x.section) + "." + x.key, err);
      if (c) *x.into = *c;
      else convErrs.push_back(err);
    }
  }
  if (const toml::node* n = tomlcfg::Lookup(fv, "server", "servermap")) {
    if (const toml::table* t = n->as_table()) {
      for (const auto& [k, v] : *t) {
        std::string err;
        auto c = tomlcfg::WeakConvert(v, Kind::String, "server.servermap." + std::string(k.str()), err);
        if (c) p.cfg.Server.ServerMap[tomlcfg::Lower(k.str())] = *c;
        else convErrs.push_back(err);
      }
    } else {
      convErrs.push_back(std::string("'server.servermap' expected a map, got '") + tomlcfg::TypeName(*n) + "'");
    }
  }
  p.out += tomlcfg::DecodeErrors(convErrs);

  // "loc=ip:port,loc2=ip:port" adds to (and overrides) the file's table.
  if (!servermapRaw.empty()) {
    size_t start = 0;
    while (start <= servermapRaw.size()) {
      size_t comma = servermapRaw.find(',', start);
      if (comma == std::string::npos) comma = servermapRaw.size();
      std::string piece = servermapRaw.substr(start, comma - start);
      if (auto eq = piece.find('='); eq != std::string::npos)
        p.cfg.Server.ServerMap[trim(piece.substr(0, eq))] = trim(piece.substr(eq + 1));
      start = comma + 1;
    }
  }
  return p;
}

ServerConfig ParseCmd(int argc, char** argv) {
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
  return p.cfg;
}

}  // namespace commands
