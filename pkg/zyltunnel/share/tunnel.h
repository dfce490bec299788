// The two ends of a tunnelled TCP connection and what they need of the SSH
// layer.
//
// The shared package (namespace share) is what the tunnel's server and
// client both use: remotes and the wire configuration (remote.h), host keys
// and fingerprints (hostkey.h), the users table and its auth file
// (users.h), the SOCKS5 server (socks5.h), the byte streams and Pipe
// (stream.h, sshstream.h, wsconn.h), the splice of a TCP connection with
// its channel on the SSH connection's strand (splice.h), the listeners
// (here), logging, flags and signals. Its threads start through zthread: a
// start the system refuses is answered (a listener that does not start, a
// connection closed unserved, a copy that ends at once), never an abort.
//
// The SSH layer is seen through two small interfaces: an incoming channel
// (`NewChannel`: its target, accept, reject) and a connection that opens
// channels (`ChannelOpener`). An accepted or opened channel is a Stream.
//
// TCPProxy is the listening side of one remote: one accept thread; each
// accepted connection is spliced with a new channel on the SSH
// connection's executor (share/splice.h), or, over an opener that is no
// SSH connection, piped on a thread of its own (closed at once when no
// thread can be had); its owner may wait for all of them (Wait) before it
// takes down what they use.
// HandleTCPStream is the connecting side: it runs on the caller's thread.
// Both count through the owner's shared ConnStats.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/zerr/error.h"
#include "pkg/sshx/conn.h"
#include "pkg/zyltunnel/share/logger.h"
#include "pkg/zyltunnel/share/remote.h"
#include "pkg/zyltunnel/share/stream.h"
#include "pkg/zyltunnel/share/tasks.h"

namespace share {

// SSH channel-open failure reason "administratively prohibited".
inline constexpr std::uint32_t kRejectProhibited = 1;

// A channel the peer asked to open, not yet answered.
class NewChannel {
 public:
  virtual ~NewChannel() = default;
  // The channel-open message's type-specific data (the target text).
  virtual std::string ExtraData() const = 0;
  virtual zerr::Result<std::shared_ptr<Stream>> Accept() = 0;
  virtual zerr::Error Reject(std::uint32_t reason, std::string_view message) = 0;
};

// An SSH connection able to open channels. Requests arriving on a channel
// it opens are refused by the SSH layer.
class ChannelOpener {
 public:
  virtual ~ChannelOpener() = default;
  virtual zerr::Result<std::shared_ptr<Stream>> OpenChannel(std::string_view type, std::string_view data) = 0;
  // The SSH connection itself, when there is one: a proxy then splices
  // its connections on the connection's executor (no thread each) and
  // keeps the opener until they end.
  virtual std::shared_ptr<sshx::Conn> Ssh() const { return nullptr; }
};

// The current SSH connection, or null while there is none. The owner
// publishes it atomically; proxies ask for it once per connection.
using GetSSHConn = std::function<std::shared_ptr<ChannelOpener>()>;

// A cancellation shared by a session's listeners. Cancel runs the
// callbacks registered so far (once) and every later one at once.
class Cancel {
 public:
  void Trigger();
  bool Cancelled() const;
  void OnCancel(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  bool done_ = false;
  std::vector<std::function<void()>> fns_;
};

// The connecting side of a channel: accepts it, connects by TCP to target
// (host ":" port) and pipes the two. The caller has numbered the connection
// with stats.New(). Logs "Failed to accept stream: %s", "Remote failed (%s)",
// "%s: Open" and "%s: Close (sent %s received %s)" (debug).
void HandleTCPStream(const Logger& log, ConnStats& stats, NewChannel& ch, std::string_view target);

// The listening side of one remote.
class TCPProxy {
 public:
  // index is the remote's position in its list; the proxy's number is index+1
  // and its logger "proxy#<n>:<display form>" under log.
  TCPProxy(const Logger& log, GetSSHConn ssh, int index, Remote remote);
  ~TCPProxy();
  TCPProxy(const TCPProxy&) = delete;
  TCPProxy& operator=(const TCPProxy&) = delete;

  // Listens on LocalHost:LocalPort (IPv4 only) and serves in the background
  // until cancel fires. A listen failure returns "<prefix>: <cause>".
  zerr::Error Start(std::shared_ptr<Cancel> cancel);
  // After the cancellation given to Start: waits until the accept loop and
  // every connection it took have ended (a connection ends when either of
  // its two streams does, so the owner ends its SSH connection first).
  // Not from one of the proxy's own threads.
  void Wait() const { state_->tasks.Wait(); }
  // The bound port (after Start), for callers that listened on port 0.
  int Port() const { return port_; }
  Logger& log() { return state_->log; }

 private:
  struct State {
    Logger log;
    GetSSHConn ssh;
    Remote remote;
    std::atomic<std::int64_t> count{0};
    int fd = -1;           // the listener; closed by the accept loop
    std::mutex mu;         // guards loopEnded against the cancel watcher
    bool loopEnded = false;
    Tasks tasks;           // the accept loop and the connections
  };
  static void AcceptLoop(std::shared_ptr<State> st, std::shared_ptr<Cancel> cancel);
  static void Serve(std::shared_ptr<State> st, int fd, std::shared_ptr<ChannelOpener> ssh);

  std::shared_ptr<State> state_;
  int id_;
  int port_ = 0;
};

}  // namespace share
