#include "pkg/zyltunnel/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/util/zfile/zfile.h"
#include "pkg/zyltunnel/share/flags.h"
#include "pkg/zyltunnel/share/logger.h"
#include "pkg/zyltunnel/share/remote.h"

namespace zyltunnel {

namespace {

const std::string kVersion(share::kBuildVersion);

std::string CommonLines() {
  return "    --pid, Write the process id to zyltunnel.pid in the current\n"
         "    working directory.\n"
         "\n"
         "    -v, Verbose logging.\n"
         "\n"
         "    --help, This help text.\n"
         "\n"
         "  Signals:\n"
         "    The process listens for SIGUSR2, which prints process statistics,\n"
         "    and for SIGHUP, which cuts the client's wait before a reconnect short.\n"
         "\n"
         "  Version:\n"
         "    " + kVersion + "\n"
         "\n"
         "\n";
}

}  // namespace

std::string ProgramHelp() {
  return "\n"
         "  Usage: zyltunnel [command] [--help]\n"
         "\n"
         "  Version: " + kVersion + "\n"
         "\n"
         "  Commands:\n"
         "    server - runs zyltunnel in server mode\n"
         "    client - runs zyltunnel in client mode\n"
         "\n"
         "\n";
}

std::string ServerHelp() {
  return "\n"
         "  Usage: zyltunnel server [options]\n"
         "\n"
         "  Options:\n"
         "\n"
         "    --host, The interface to listen on (default: the environment\n"
         "    variable HOST, else 0.0.0.0).\n"
         "\n"
         "    --port, -p, The port to listen on (default: --port, then -p, then\n"
         "    the environment variable PORT, else 8080).\n"
         "\n"
         "    --key, A seed for the server's ECDSA key pair. The same seed gives\n"
         "    the same key pair on every start, so clients can check its\n"
         "    fingerprint; without a seed a new key pair is made on each run\n"
         "    (default: the environment variable ZYLTUNNEL_KEY).\n"
         "\n"
         "    --authfile, The path of a users file, a JSON object that maps\n"
         "    each user to the addresses it may reach:\n"
         "      {\n"
         "        \"<user:pass>\": [\"<address-regex>\", \"<address-regex>\"]\n"
         "      }\n"
         "    A connecting user's password is verified, then each of its remote\n"
         "    addresses is matched against its list: \"<remote-host>:<remote-port>\"\n"
         "    for a normal remote, \"R:<local-interface>:<local-port>\" for a\n"
         "    reverse one. The file is read again whenever it changes.\n"
         "\n"
         "    --auth, One user with access to every address, as <user:pass>; the\n"
         "    same as a users file {\"<user:pass>\": [\"\"]}.\n"
         "\n"
         "    --proxy, The URL of an HTTP server that receives every plain HTTP\n"
         "    request this server gets.\n"
         "\n"
         "    --socks5, Let clients use the server's own SOCKS5 proxy (see\n"
         "    zyltunnel client --help).\n"
         "\n"
         "    --reverse, Let clients declare reverse remotes besides normal ones.\n"
         "\n" +
         CommonLines();
}

std::string ClientHelp() {
  return "\n"
         "  Usage: zyltunnel client [options] <server> <remote> [remote] [remote] ...\n"
         "\n"
         "  <server> is the URL of the tunnel server.\n"
         "\n"
         "  Each <remote> is one forwarding through the server:\n"
         "\n"
         "    <local-host>:<local-port>:<remote-host>:<remote-port>\n"
         "\n"
         "    local-host is 0.0.0.0 (every interface) unless given, local-port\n"
         "    is the remote port unless given, remote-port is required, and\n"
         "    remote-host is 0.0.0.0, the server's own host, unless given.\n"
         "    Connections to <local-host>:<local-port> on this side reach\n"
         "    <remote-host>:<remote-port> as seen from the server. Or:\n"
         "\n"
         "    R:<local-interface>:<local-port>:<remote-host>:<remote-port>\n"
         "\n"
         "    for reverse forwarding: the server listens on\n"
         "    <local-interface>:<local-port> and its connections reach\n"
         "    <remote-host>:<remote-port> as seen from this side.\n"
         "\n"
         "    Examples:\n"
         "\n"
         "      3000\n"
         "      intranet.example:3000\n"
         "      3000:www.example:80\n"
         "      192.168.0.5:3000:www.example:80\n"
         "      socks\n"
         "      5000:socks\n"
         "      R:2222:localhost:22\n"
         "\n"
         "    With the server's --socks5, a remote may be \"socks\": it listens on\n"
         "    127.0.0.1:1080 unless given another address, and its connections\n"
         "    end at the server's SOCKS5 proxy.\n"
         "\n"
         "    With the server's --reverse, a remote prefixed with R makes the\n"
         "    server listen and send its connections through this client.\n"
         "\n"
         "  Options:\n"
         "\n"
         "    --fingerprint, The server's host-key fingerprint, or a prefix of it;\n"
         "    a server whose key does not match is disconnected (default: none).\n"
         "\n"
         "    --auth, The SSH user and password, as <user:pass> (default: the\n"
         "    environment variable AUTH).\n"
         "\n"
         "    --keepalive, The time between keepalive pings, with a unit such as\n"
         "    30s or 2m (default: 0s, no pings).\n"
         "\n"
         "    --max-retry-count, How many times to retry a connection before\n"
         "    giving up (default: -1, no limit).\n"
         "\n"
         "    --max-retry-interval, The longest wait before a retry (default: 0s,\n"
         "    which means 5 minutes).\n"
         "\n"
         "    --proxy, An HTTP CONNECT proxy to reach the server through; its URL\n"
         "    may carry a user name and password, such as\n"
         "    http://user:secret@proxy.example:3128 (default: none).\n"
         "\n"
         "    --hostname, The Host header to send (default: the server URL's host).\n"
         "\n"
         "    --TLS, Dial the server over TLS (default: true); a plain websocket\n"
         "    needs --TLS=false.\n"
         "\n" +
         CommonLines();
}

zerr::Error GeneratePidFile() {
  std::string pid = std::to_string(::getpid());
  const char* name = "zyltunnel.pid";
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return zerr::Error::Path("open", name, errno);
  auto n = ::write(fd, pid.data(), pid.size());
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(pid.size())) return zerr::Error::Path("write", name, n < 0 ? e : EIO);
  return {};
}

void WriteAll(int fd, const std::string& s) { (void)zfile::WriteAll(fd, s); }

[[noreturn]] void Fatal(const std::string& msg) {
  share::StdLog(msg);
  std::exit(1);
}

}  // namespace zyltunnel
