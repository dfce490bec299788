// What a tunnel client and server agree on before any byte is tunnelled:
// the fixed names of the protocol, one forwarding (`Remote`) with its
// argument syntax, and the configuration record (`Config`) the client sends
// in its "config" request.
//
// Plain values; no I/O, no threads. Parse errors are returned, never thrown,
// and a failed parse gives no partial result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/zerr/error.h"
#include "pkg/util/zjson/json.h"

namespace share {

// The tunnel's version text: sent by the client, compared by the server,
// printed by the command line and answered on "/version".
inline constexpr std::string_view kBuildVersion = "0.0.0-src";

inline constexpr std::string_view kSubprotocol = "zyltunnel-v3";
inline constexpr std::string_view kSubprotocolPrefix = "zyltunnel-";
inline constexpr std::string_view kClientIdent = "SSH-zyltunnel-v3-client";
inline constexpr std::string_view kServerIdent = "SSH-zyltunnel-v3-server";
inline constexpr std::string_view kConfigRequest = "config";
inline constexpr std::string_view kPingRequest = "ping";
inline constexpr std::string_view kChannelType = "zyltunnel";
inline constexpr std::string_view kSocksTarget = "socks";
inline constexpr int kConfigWaitSeconds = 10;

// One forwarding. Ports stay text: "0080" is carried as written.
struct Remote {
  std::string LocalHost, LocalPort, RemoteHost, RemotePort;
  bool Socks = false;
  bool Reverse = false;

  // The channel target: "socks", or RemoteHost ":" RemotePort.
  std::string Target() const;
  // "R:" for a reverse remote, then LocalHost ":" LocalPort "=>" Target().
  std::string String() const;

  friend bool operator==(const Remote&, const Remote&) = default;

  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("LocalHost", &Remote::LocalHost), zjson::F("LocalPort", &Remote::LocalPort),
                           zjson::F("RemoteHost", &Remote::RemoteHost),
                           zjson::F("RemotePort", &Remote::RemotePort), zjson::F("Socks", &Remote::Socks),
                           zjson::F("Reverse", &Remote::Reverse));
  }
};

// Parses [R:][local-host:][local-port:]remote-host:remote-port, or a text
// ending in "socks". Errors: "Invalid remote", "'socks' incompatible with
// reverse port forwarding", "Missing ports", "Invalid host".
zerr::Result<Remote> DecodeRemote(std::string_view text);

// What the server dials or binds is checked before any rule sees it, so
// that a rule always judges exactly the text used: a host is a name or an
// IPv4 address of letters, digits, '.', '-' and '_', or (dialled only) an
// IPv6 address in brackets; a port is one to five digits up to 65535 (0
// only for a listener). Anything else, control bytes and NUL above all, is
// "invalid address".
zerr::Error CheckDialTarget(std::string_view hostport);
zerr::Error CheckListenAddress(std::string_view host, std::string_view port);

// The wire record of the "config" request.
struct Config {
  std::string Version;
  std::vector<Remote> Remotes;
  std::string ZylToken;

  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Version", &Config::Version), zjson::F("Remotes", &Config::Remotes),
                           zjson::F("ZylToken", &Config::ZylToken));
  }
};

// "Invalid JSON config" for anything that is not a JSON object of this shape.
zerr::Result<Config> DecodeConfig(std::string_view data);
std::string EncodeConfig(const Config& c);

}  // namespace share
