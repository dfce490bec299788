// The tunnel server: admits tunnel clients on websockets (SSH inside, one
// session per websocket), checks each session's token, user and remotes,
// listens for its reverse remotes and serves the channels it opens, to
// TCP targets or to the SOCKS5 server. Plain HTTP requests are forwarded
// to the `Proxy` server or answered ("/health", "/version", else 404).
//
// It runs on a listener of its own (Start/Run) or behind another server's
// router (HandleClientHandler, as zyld mounts it at "/tunnel").
//
// Each "zyltunnel-v3" websocket is one session, taken over leniently (text
// frames pass Beast's UTF-8 check) so that SSH runs on the connection's
// strand; the SSH handshake and login must finish within 10 s, and the
// configuration request must come within 10 s after. A refused session is
// closed 500 ms after its failure reply, so the reason reaches the client.
//
// Threads: the SSH side of a session lives on its websocket's strand and
// never blocks, and so do its forwarded TCP connections (spliced with their
// channels there, share/splice.h); the admission (a token check fetches the
// provider's key set), each SOCKS channel and each reverse listener's
// accept loop run on threads of their own, started through zthread and
// waited for by the server before it goes. A thread the system refuses is
// an answer: the session is refused ("server busy", or the reverse
// listener that got no accept loop), the SOCKS channel is refused ("server
// busy"), and Start returns the error. Sessions live until their connection ends, or until a reload
// of the users file takes their user or their remotes away; at most
// Config::MaxSessions of them at once, logged in or not (an upgrade beyond
// them is answered 503).
//
// zyld builds its server from the "[tunnel]" settings, keeps it for the
// life of the process and mounts it at "/tunnel" (TLS mode).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/httpx/http.h"
#include "pkg/sshx/crypto.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zthread/zthread.h"
#include "pkg/zyltunnel/share/httpserver.h"
#include "pkg/zyltunnel/share/logger.h"
#include "pkg/zyltunnel/share/socks5.h"
#include "pkg/zyltunnel/share/users.h"

namespace server {

struct Config {
  std::string KeySeed;   // host key seed; empty: a random key each start
  std::string AuthFile;  // users file; empty: none
  std::string Auth;      // "user:pass" with every address; empty: none
  std::string Proxy;     // URL receiving plain HTTP requests; empty: none
  bool Socks5 = false;
  bool Reverse = false;
  // Sessions at once, logged in or not; an upgrade beyond them is
  // answered 503.
  std::size_t MaxSessions = 1024;
  // Channels served at once, per session and in all, the connections of
  // the session's reverse listeners included; more are refused ("resource
  // shortage"), a reverse connection past them is closed.
  int MaxChannelsPerSession = 512;
  int MaxChannels = 4096;
  // An admitted session is asked every ProbeEvery whether its client is
  // still there, and ended when no answer came within ProbeWait.
  std::chrono::milliseconds ProbeEvery{std::chrono::seconds(30)};
  std::chrono::milliseconds ProbeWait{std::chrono::seconds(30)};
};

class Forwarder;
struct Session;
struct Live;

// The embedded logger is "server" with info on; the owner sets debug.
class Server : public share::Logger {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A host key that cannot be made ends the process ("Failed to parse
  // key", status 1); every other failure is returned.
  static zerr::Result<std::unique_ptr<Server>> NewServer(const Config& c);

  // The one HTTP handler: tunnel upgrades, the forwarder, "/health" and
  // "/version".
  void HandleClientHandler(httpx::ResponseWriter& w, httpx::Request& r);

  zerr::Error Start(const std::string& host, const std::string& port);
  zerr::Error Run(const std::string& host, const std::string& port);
  zerr::Error Wait() { return httpServer_.Wait(); }
  zerr::Error Close() { return httpServer_.Close(); }
  // The own listener's port (after Start).
  int Port() const { return httpServer_.Port(); }
  const std::string& Fingerprint() const { return fingerprint_; }

 private:
  Server();
  friend struct Session;
  void handleWebsocket(httpx::ResponseWriter& w, httpx::Request& r);
  bool authUser(std::string_view user, std::string_view pass) const;

  share::ConnStats connStats_;
  std::string fingerprint_;
  share::HTTPServer httpServer_;
  std::unique_ptr<Forwarder> reverseProxy_;
  std::atomic<std::uint32_t> sessCount_{0};
  std::unique_ptr<share::Socks5Server> socksServer_;
  sshx::SharedPkey hostKey_;
  std::unique_ptr<share::UserIndex> users_;
  bool reverseOk_ = false;
  std::size_t maxSessions_ = 1024;
  int maxSessionChannels_ = 0, maxChannels_ = 0;
  std::chrono::milliseconds probeEvery_{0}, probeWait_{0};
  std::shared_ptr<std::atomic<int>> channels_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<Live> live_;
  // The threads of admissions and SOCKS channels; waited for once the
  // sessions have ended (first of the members to go).
  zthread::Group threads_;
  // After a users-file reload: ends the sessions whose user is gone or
  // whose remotes the new rules refuse; the others take the new rules.
  void recheckSessions();
};

}  // namespace server
