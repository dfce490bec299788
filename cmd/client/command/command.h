// The configuration of zylc and of the client library: command-line flags
// over the TOML file ".zylc.toml" over the defaults, merged into one
// ServerConfig. The cloud-side module fills the record with NewClientConfig.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace command {

struct ServerSection {
  std::string Url = "127.0.0.1";
  std::string Port = "8087";
  std::string Pair;
  std::string DebugUrl = "127.0.0.1";
  std::string DebugPort = "9090";
  std::string User;  // accepted; not used
  std::string Pass;  // accepted; not used
  std::string Cert;  // PEM file of trusted roots for the server; empty: the system's (file only)
};

struct ClientSection {
  bool Onprem = true;  // false: the cloud-side role
  bool Cli = false;    // accepted; not used
  std::string Exclude;
  bool VPN = false;
  std::int64_t Max_ch_cap = 10;
  bool Global = false;
};

// Built once at start; read without a lock afterwards.
struct ServerConfig {
  ServerSection Server;
  ClientSection Client;
};

// What reading the command line and the file came to.
struct Parsed {
  ServerConfig cfg;
  int exitCode = -1;  // >= 0: end the process with it after printing
  std::string out;    // for standard output
  std::string err;    // for standard error
  std::string fatal;  // a log line before exit 1
};

// Reads the flags (args without the program name) and the configuration
// file, searched in root, then ".", then home. Ends nothing itself.
Parsed ParseArgs(const std::vector<std::string>& args, const std::string& home, const std::string& root = "/");

// ParseArgs on the process's arguments; prints and ends the process on help
// or a bad command line (2) and on a bad configuration file (1).
std::shared_ptr<ServerConfig> ParseCmd(int argc, char** argv);

// "Usage of zylc: " and one line per visible flag.
std::string Usage();

// The record of a client that the cloud-side module embeds.
std::shared_ptr<ServerConfig> NewClientConfig(const std::string& url, const std::string& port,
                                              const std::string& debugurl, const std::string& debugport, bool prem,
                                              const std::string& exclude, bool vpn, const std::string& pair,
                                              std::int64_t Max_ch_cap, bool Global);

}  // namespace command
