// The configuration of zyld: command-line flags over the TOML file
// ".zyld.toml" over the built-in defaults, merged into one ServerConfig.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace commands {

struct ServerSection {
  std::string Url = "0.0.0.0";
  std::string Port = "443";
  std::string Pair;
  bool VPN = false;
  bool Search = false;
  std::string Log = "log";
  bool Version = false;
  std::int64_t Max_ch_cap = 10;
  bool Global = false;
  std::string DebugUrl;
  std::string DebugPort = "8888";
  std::map<std::string, std::string> ServerMap;  // location -> "ip:port"
};

struct ClientSection {
  bool Clientflow = false;
  std::string Ip;  // read from the file; not used
};

struct InfraSection {
  std::string Root = "./";
  std::string Certdir = "/opt/zylvanta/zylflow/bin/";
  std::string Cloud = "aws";
  bool Control = false;
  bool Workload = false;
  bool Data = false;
  std::string Username = "ubuntu";
  std::string Siteid;
  std::string Hostname;  // replaced at start by the host's name
};

struct TunnelSection {
  std::string KeySeed;
  std::string AuthFile;
  std::string Auth;
  std::string Proxy;
  bool Socks5 = false;
  bool Reverse = false;
  bool Verbose = false;
};

// Filled once at start; afterwards only the start sequence writes it (Port
// by the port search, Hostname), then every handler reads it without a lock.
struct ServerConfig {
  ServerSection Server;
  ClientSection Client;
  InfraSection Infra;
  TunnelSection Tunnel;

  // The port search (when Search is on): ends the process on failure.
  void findPort();
};

// What reading the command line and the file came to.
struct Parsed {
  ServerConfig cfg;
  int exitCode = -1;  // >= 0: end the process with it after printing
  std::string out;    // for standard output
  std::string err;    // for standard error
  std::string fatal;  // a fatal log line (exit 1)
};

// Reads flags (args without the program name) and the configuration file;
// home is the directory searched last. Ends nothing itself.
Parsed ParseArgs(const std::vector<std::string>& args, const std::string& home);

// ParseArgs on the process's arguments; prints and ends the process on a
// bad command line (2), on help (2) or on a bad configuration file (1).
ServerConfig ParseCmd(int argc, char** argv);

// The usage text: "Usage of zyld: " and one line per visible flag.
std::string Usage();

}  // namespace commands
