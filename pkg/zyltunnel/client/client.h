// The tunnel client: listens locally for its forward and SOCKS remotes,
// keeps one SSH connection inside a websocket to a tunnel server, declares
// its remotes with the user's sign-on token, serves the channels the server
// opens for its reverse remotes, pings to keep the connection alive and
// reconnects with exponential back-off.
//
// The websocket is dialled in plain mode (ws://, optionally through an HTTP
// CONNECT proxy), dialled over verified TLS at the server's "/tunnel" route
// (trusted roots from OpenSSL's default paths, so SSL_CERT_FILE may name
// them), or handed in by the caller (Config::Wsconn, TLS mode). A TLS-mode
// run serves one connection; a plain-mode run reconnects until it gives up.
// Waits are capped at 100 years, so that steady-clock deadlines cannot
// wrap.
//
// Safety: the sign-on token goes only to a server the client can verify.
// Plain mode without a fingerprint is refused by NewClient, before any
// token is read. A stored credentials record without an access token is no
// token: the client fails its login and never starts a new sign-on over it. A channel the
// server opens is accepted only when its target is the target of one of our
// own reverse remotes; anything else is refused (reason 1), so a server
// cannot make the client dial into the network it sits in.
//
// Threads: one loop thread, one keep-alive thread and one accept thread per
// listener (share::TCPProxy); an SSH connection's transport over its
// wetsock::Conn has none of its own (glue.h). SSH runs on a
// network thread of its own, and so do the tunnelled connections, both
// ways (spliced with their channels on the connection's strand, no thread
// each); the websockets the client dials run on another, so a websocket's
// blocking close never waits on its own thread. All of them start through
// zthread: a thread the system refuses fails Start with the reason (a
// listener's accept loop, the network threads, the loop or the keep-alive
// thread). The client owns all
// of them: its destructor ends the connection, joins the
// loop and the keep-alive thread, closes the listeners, waits for every
// listener and channel thread, and only then stops the network
// threads, so nothing the client started outlives it or finds its objects
// gone. All public methods may be called from any thread except the
// network threads; the destructor runs neither there nor on a thread the
// client started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/birpc/wetsock/conn.h"
#include "pkg/sshx/conn.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zthread/zthread.h"
#include "pkg/zyltunnel/share/logger.h"
#include "pkg/zyltunnel/share/remote.h"
#include "pkg/zyltunnel/share/signals.h"
#include "pkg/zyltunnel/share/tasks.h"
#include "pkg/zyltunnel/share/tunnel.h"

namespace client {

class ConnOpener;

struct Config {
  std::string Fingerprint;  // the server's fingerprint or its beginning; empty: any (TLS mode only)
  std::string Auth;         // "user:pass" of the SSH login
  std::chrono::nanoseconds KeepAlive{0};
  int MaxRetryCount = -1;   // negative: never give up
  std::chrono::nanoseconds MaxRetryInterval{0};  // below 1 s: 5 minutes
  std::string Server;
  std::string HTTPProxy;    // plain mode only
  std::vector<std::string> Remotes;
  std::string HostHeader;   // plain mode only
  bool TLS = false;
  std::shared_ptr<wetsock::Conn> Wsconn;  // TLS mode: use this websocket instead of dialling

  // Where the sign-on access token comes from; null: the credentials store
  // (RefreshSSO, else LoginSSO). An error or an empty token is "no token".
  std::function<zerr::Result<std::string>()> Token;
};

// The text of a duration as Go prints it: "100ms", "1.6s", "5m0s", "812.5µs".
std::string GoDuration(std::chrono::nanoseconds d);
// The wait before retry number a (0 for the first): 100 ms × 2^a, at most max.
std::chrono::nanoseconds Backoff(std::uint64_t a, std::chrono::nanoseconds max);

class Client {
 public:
  // Validates and normalises the settings; nothing is opened yet.
  static zerr::Result<std::unique_ptr<Client>> New(Config cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Start with a fresh cancellation, then Wait. Returns Start's error, or
  // none once the loop has ended.
  zerr::Error Run();
  // Opens the local listeners and starts the loop; the first failure is
  // returned, a thread the system refused as "client: Failed to start: ...".
  zerr::Error Start(std::shared_ptr<share::Cancel> cancel);
  // Until the loop ends.
  zerr::Error Wait();
  // Stops the loop at its next check and ends the current connection.
  zerr::Error Close();

  // Why the loop ended: empty after Close, else the give-up reason (retries
  // used up, refused, failed login, no token, failed handshake).
  zerr::Error Outcome() const;

  share::Logger& log() { return log_; }
  // TLS mode over a websocket its caller gave.
  bool UsesGivenWebsocket() const { return config_.TLS && givenWs_; }
  const std::string& server() const { return server_; }
  // The settings as normalised by New.
  const Config& config() const { return config_; }
  const share::Config& shared() const { return shared_; }
  // The bound ports of the forward and SOCKS listeners, in remote order
  // (after Start), for callers that listen on port 0.
  std::vector<int> ListenPorts() const;

 private:
  class IoThread;
  explicit Client(Config cfg);
  void Loop();
  void KeepAliveLoop();
  // One pass; the error says why it ended; *leave is set when the loop must end.
  zerr::Error Pass(bool* leave, std::uint64_t* attempts);
  // The SSH connection of a pass from its handshake until it ends; the pass
  // closes it and waits for its end afterwards, whatever happened.
  zerr::Error Converse(const std::shared_ptr<sshx::Conn>& conn, std::future<zerr::Error> ready,
                       std::shared_future<zerr::Error> closed, bool reused, bool* leave, std::uint64_t* attempts);
  zerr::Result<std::shared_ptr<wetsock::Conn>> Websocket(bool* leave);
  // A channel the server opened (on the connection's strand): spliced
  // there with its target, counted in the channel group until it ends.
  struct Accepting;
  void OnChannel(const std::shared_ptr<Accepting>& acc, std::shared_ptr<sshx::Channel> ch);
  std::shared_ptr<share::ChannelOpener> Current();
  void End(zerr::Error why);

  // Declared first, destroyed last: the network threads stay until every
  // other member (and every thread that used them) is gone.
  std::unique_ptr<IoThread> wsIo_;   // the websockets the client dials
  std::unique_ptr<IoThread> sshIo_;  // the SSH connections

  share::Logger log_{"client"};
  share::ConnStats connStats_;
  std::vector<std::string> reverseTargets_;
  Config config_;
  share::Config shared_;
  std::string server_;
  std::string proxyShown_;  // the proxy URL without its password
  bool wsUsed_ = false;
  bool givenWs_ = false;     // TLS mode over a websocket the caller gave

  std::shared_ptr<share::Cancel> listen_ = std::make_shared<share::Cancel>();  // closes the listeners
  std::vector<std::unique_ptr<share::TCPProxy>> proxies_;
  share::Tasks channels_;    // the server-opened channels (spliced on the SSH thread)
  share::Wakeup wake_;       // cuts the back-off wait short at Close

  std::atomic<bool> running_{true};
  mutable std::mutex mu_;
  std::condition_variable cv_;  // loop end; Close (for the keep-alive wait)
  std::shared_ptr<sshx::Conn> conn_;         // the pass's connection, from its start to its end
  std::shared_ptr<ConnOpener> current_;      // published once its configuration was accepted
  bool closed_ = false;
  bool loopEnded_ = false;
  bool started_ = false;
  zerr::Error outcome_;
  zthread::Thread loop_, keepAlive_;
};

// The token source of clients whose Config::Token is null; null restores
// the credentials store. For test programs that run the command.
void SetDefaultTokenSource(std::function<zerr::Result<std::string>()> f);

// Builds a client (Client::New); the name the tunnel's other users know.
inline zerr::Result<std::unique_ptr<Client>> NewClient(Config cfg) { return Client::New(std::move(cfg)); }

}  // namespace client
