// One client of the server's session hub: the settings, the three websocket
// connections ("/ws" for calls, two "/tunnel" for in-process tunnels), the
// RPC wrapper around the endpoint, the handshake that admits the session,
// keep-alive and close frames, the connection state machine and its run
// loop, and the typed and transfer calls built on them.
//
// The same object serves both roles: in zylc (on-prem) it serves OnpremRpc
// and calls OffpremRpc; embedded in the cloud-side module it serves
// OffpremRpc and calls OnpremRpc. A process may hold two clients (the
// global-cache client), so nothing here is process-wide except what is
// shared by nature (the stream table, the signal route, prefetch state).
//
// Threads: the run loop (RunClient/RunLoop) fires every event, so dials,
// handshakes and control frames run on it one after another. None of them
// waits behind a data write: a ping is started and its failure reported to
// the loop later, a close frame is bounded by Options::closeWait, and an
// interrupt cuts a handshake that waits for the hub's answer. Calls
// (Call, CallMulti and everything built on them) run on any other thread and
// wait, without limit, until the state is "ready". Ready() is a future for
// library users; each run of the endpoint queues "pong" once it is current.
//
// Transfers (transfer.cpp). A whole-file fetch decodes reply parts on the
// calling thread and hands the blocks from the second on to a writer thread
// of its own (decompression and the write, at most two blocks queued); the
// first block is written on the calling thread, so a one-block file starts
// no thread, and where no thread can be had every block is written there.
// A part that ends the fetch is acted on only after every earlier block is
// written, so the first failed block decides the outcome. A whole upload
// of a file of at most 64 KiB carries its content in the request, which
// the on-prem side writes instead of pulling the file back when it holds
// exactly the described size (an older on-prem side ignores it and pulls).
// Write-through streams end on every way out of CloseStream; a reaper
// thread, alive only while streams exist, ends streams unused for
// Options::streamIdle, and such a stream stays recorded until its writer
// closes it (that close answers 5, writes after the final part -1). A
// writer or close that waits longer than Options::streamWait for the
// on-prem side to take the blocks fails the stream (5), as does a block
// that cannot be queued.
#pragma once

#include <sys/time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/zylrpc/fileops.h"
#include "app/zylrpc/records.h"
#include "app/zylrpc/service.h"
#include "cmd/client/command/command.h"
#include "model/records.h"
#include "pkg/birpc/endpoint.h"
#include "pkg/birpc/wetsock/conn.h"
#include "pkg/clib/fsm.h"
#include "pkg/util/zchan/chan.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zthread/zthread.h"

namespace boost::asio {
class io_context;
}
namespace zydbg {
class ZyDbg;
}

namespace clib {

// The peer's service name for a client of the given role: an on-prem client
// calls "OffpremRpc", a cloud-side one "OnpremRpc".
const std::string& Location(bool onprem);

// What a single-sign-on login yields for the handshake.
struct Credentials {
  std::string Token;
  std::string User;
  std::string Email;
};

// The single-sign-on seam: an on-prem client outside VPN and global mode
// asks it for credentials at every handshake, first Refresh, then Login.
// Without one installed such a client cannot be admitted and ends with
// status 1, as when both fail.
class TokenLogin {
 public:
  virtual ~TokenLogin() = default;
  virtual zerr::Result<Credentials> RefreshSSO() = 0;
  virtual zerr::Result<Credentials> LoginSSO() = 0;
};

// The debug-API seam: started by the run loop, stopped by StopMonitoring.
class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual void Serve() = 0;  // starts serving; returns at once
  virtual void Stop() = 0;
};

struct Options {
  // Endpoint settings (the expiry tick); tests shorten it.
  birpc::EndpointOptions endpoint;
  // Period of the run loop's ticker (redial and ping).
  std::chrono::milliseconds tick{1000};
  // Bound of one connection's TCP, TLS and websocket handshakes, and of the
  // wait for the hub's answer to the session handshake.
  std::chrono::milliseconds dialTimeout{30000};
  // How the client ends its process (status 0 on an interrupt, 1 on a
  // refused pairing string or failed login). Default: flush and _Exit.
  // A hook that returns makes RunLoop return instead.
  std::function<void(int)> exit;
  // A write stream whose writer has not used it for this long is ended
  // (without its attributes) and logged.
  std::chrono::milliseconds streamIdle{std::chrono::hours(1)};
  // How long a stream's writer, and its close, wait at most for the on-prem
  // side to take the blocks queued before (a pull that stalls, an on-prem
  // side that is gone). Past it the stream has failed: later writes are
  // dropped and its close reports the failure, so that the writer sends the
  // file whole instead.
  std::chrono::milliseconds streamWait{std::chrono::minutes(2)};
  // A write on "/ws" (a call, a reply part, a ping) during which the hub
  // acknowledges no byte for this long tears the connection down; the
  // pending ping then fails and the client dials again.
  std::chrono::milliseconds writeStall{std::chrono::seconds(60)};
  // Bound of one close frame and the hub's answer to it (the close and
  // kill actions); past it the connection is closed without them.
  std::chrono::milliseconds closeWait{1000};
  // How often GetfileAsync sends a request again whose reply expired before
  // its first part (-1: without limit). A caller that retries on its own
  // (the NFS module's client part, within its budget) sets a bound, so that
  // a peer that has gone cannot hold a fetch for ever.
  int getfileResends = -1;
};

class Client;

// What a fetch tells its caller while it runs (GetfileAsync). Both are
// called from the fetch's own threads and must not block for long.
// answered: once, at the first part of the on-prem side that carries no
// error (the file exists and its content is coming). written: after each
// block reaches the file, with the bytes written by this call so far,
// contiguous from offset 0. A fetch with a progress keeps what the file held
// (no truncation at the start; earlier bytes are only ever overwritten),
// leaves its mode as the caller set it (readers may be using the file) and
// cuts it to the bytes fetched once the whole content is there.
struct GetfileProgress {
  std::function<void()> answered;
  std::function<void(std::int64_t written)> written;
};

// The RPC wrapper around the endpoint; made at the first established
// connection and kept: pending calls and sequence numbers survive
// reconnections, only the codec changes.
class Srpc {
 public:
  std::shared_ptr<birpc::Registry> registry;
  std::shared_ptr<zylrpc::EndpointSlot> endpoint;
  bool prem = false;
  std::shared_ptr<void> Crpc;  // the OnpremRpc or OffpremRpc object

  std::shared_ptr<birpc::Endpoint> Ep() const { return endpoint->Get(); }
  // Runs the endpoint on the current connection until it ends; started is
  // called once calls go out on this run.
  zerr::Error Serve(const std::function<void()>& started = {});
  // A new codec on the connection ws.
  void ReInit(std::shared_ptr<wetsock::Conn> ws);
  // Closes and removes the codec.
  void ResetCodec();
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Makes the client; no connection yet (NewClient).
  static std::shared_ptr<Client> New(std::shared_ptr<command::ServerConfig> conf, Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::shared_ptr<command::ServerConfig> Conf;

  // ---- session ---------------------------------------------------------------

  // Waits for "ready", then calls fn and waits for the first reply part.
  // "rpc channel not ready" at once while no connection was ever established.
  template <class A, class R>
  zerr::Error Call(const std::string& fn, const A& args, R& reply) {
    auto sr = rpc();
    if (!sr) return NotReady();
    barrier();
    return sr->Ep()->Call(fn, args, reply);
  }
  // Call in two steps (birpc::Endpoint::CallFirst): waits for "ready",
  // starts the call and returns it at once; birpc::Endpoint::FirstReply
  // takes its answer.
  template <class A>
  zerr::Result<std::shared_ptr<birpc::ECall>> CallFirst(const std::string& fn, const A& args) {
    auto sr = rpc();
    if (!sr) return zerr::Fail(NotReady());
    barrier();
    return sr->Ep()->CallFirst(fn, args);
  }
  // Waits for "ready", starts the call and returns it at once; its parts
  // (up to 1000 buffered) come from Recv.
  template <class A>
  zerr::Result<std::shared_ptr<birpc::ECall>> CallMulti(const std::string& fn, const A& args) {
    auto sr = rpc();
    if (!sr) return zerr::Fail(NotReady());
    barrier();
    return sr->Ep()->CallMulti(fn, args);
  }
  // As CallMulti, advertising a reply window of window bytes
  // (birpc::Endpoint::CallWindowed).
  template <class A>
  zerr::Result<std::shared_ptr<birpc::ECall>> CallWindowed(const std::string& fn, const A& args,
                                                           std::int64_t window) {
    auto sr = rpc();
    if (!sr) return zerr::Fail(NotReady());
    barrier();
    return sr->Ep()->CallWindowed(fn, args, window);
  }
  static zerr::Error NotReady() { return zerr::Error::Transport("rpc channel not ready"); }

  // The current state name: "init", "reconnect", "established", "ready".
  std::string State() const;
  // Becomes ready when the client is in state "ready": at once while it is,
  // else when it next gets there. A lost connection starts a new one.
  std::shared_future<void> Ready() const;
  // url:port, for log lines.
  std::string GetAddr() const;
  // The expiry tick of this client's calls (Options::endpoint.tick).
  std::chrono::milliseconds CallTick() const { return opts_.endpoint.tick; }
  // The service this client calls (Location of its role).
  const std::string& Peer() const { return Location(Conf->Client.Onprem); }

  // Runs the connection loop; ends the process (SIGINT: status 0).
  [[noreturn]] void RunClient();
  // The loop itself. Returns only when Options::exit returns.
  void RunLoop();
  // Acts as an interrupt for this client (the loop queues "kill").
  void Interrupt();

  // The tunnel connections of the last successful dial (null before).
  std::shared_ptr<wetsock::Conn> Wsp() const;
  std::shared_ptr<wetsock::Conn> Wst() const;
  // Keeps the network threads that run the websockets (Wsp, Wst) alive, for
  // holders of a websocket that may outlive this client.
  std::shared_ptr<const void> NetHold() const;

  // The debug API of this client (built with it, served by the run loop).
  std::shared_ptr<zydbg::ZyDbg> Debug() const { return sdbg_; }
  // The access token of the last single-sign-on login ("" without one).
  std::string AccessToken() const;

  void SetLogin(std::shared_ptr<TokenLogin> l);
  void SetMonitor(std::shared_ptr<Monitor> m);
  void StopMonitoring();

  // ---- typed file-service calls ------------------------------------------------
  // Each writes the operation's code into cerr: 0 or the peer's code; after a
  // failure at the RPC level the error is returned and cerr is 0.

  zerr::Error Readdir(const std::string& name, const std::string& passthrough,
                      std::vector<zylrpc::FileInfoWithLink>& list, std::int64_t& cerr);
  zerr::Error GetAttrib(const std::string& name, std::optional<zylrpc::FileInfo>& info, std::string& target,
                        std::int64_t& cerr);
  // GetAttrib in two halves, so that the lookup and another call can be
  // under way at once: GetAttribStart sends the request and returns at once
  // (after waiting for "ready", as Call does); GetAttribEnd waits for its
  // answer and reports it as GetAttrib would.
  using Pending = zerr::Result<std::shared_ptr<birpc::ECall>>;
  Pending GetAttribStart(const std::string& name);
  zerr::Error GetAttribEnd(const std::string& name, Pending call, std::optional<zylrpc::FileInfo>& info,
                           std::string& target, std::int64_t& cerr);
  zerr::Error SetAttrib(const std::string& name, std::uint32_t mode, std::int64_t& cerr);
  zerr::Error RenameFile(const std::string& src, const std::string& dst, std::int64_t& cerr);
  zerr::Error UnlinkFile(const std::string& name, std::int64_t& cerr);
  zerr::Error Readlink(const std::string& name, bool onprem, std::string& target, std::vector<zylrpc::FileInfo>& list,
                       std::int64_t& cerr);
  zerr::Error ReadMetadir(const std::string& mountpath, const std::string& name,
                          std::vector<zylrpc::ZylMetaInfo>& list, std::int64_t& cerr);
  zerr::Error UpdateInfra(const std::string& infrafile, std::int64_t& cerr);
  // result: 1 a mount point, 0 not, -1 on failure.
  zerr::Error Getautofs(const std::string& name, std::int64_t& result, std::int64_t& cerr);
  zerr::Error Snapshot(const std::vector<std::string>& arg, model::Stdio& out, std::int64_t& cerr);
  // rc: 0 on success, -1 on failure.
  zerr::Error Logpath(const std::string& name, int& rc, std::int64_t& cerr);
  zerr::Error LockFile(const std::string& name, std::int64_t openflags, std::int64_t fcntl_comm,
                       zylrpc::LockRecord& lock, std::int64_t fd_local, int& rc, std::int64_t& slot,
                       std::int64_t& cerr);
  zerr::Error CloseFD(std::int64_t fd_local, std::int64_t& cerr);
  zerr::Error Ftruncate(const std::string& src, std::uint64_t size, std::int64_t& cerr);
  zerr::Error Fchmod(const std::string& src, std::uint64_t mode, std::int64_t& cerr);
  zerr::Error Utimes(const std::string& src, const std::array<timeval, 2>& tv, std::int64_t& cerr);
  zerr::Error Mkdir(const std::string& localname, const std::string& name, int& rc, std::int64_t& cerr);

  // ---- transfers -----------------------------------------------------------

  // Copies the peer's file remote into the local file local; progress
  // (may be null) hears of the first answer and of each block written.
  zerr::Error GetfileAsync(const std::string& remote, const std::string& local, std::int64_t& cerr,
                           const GetfileProgress* progress = nullptr);
  // Copies the peer's file remote into the open descriptor fd (from its
  // position; local names it in the log), which stays open.
  zerr::Error GetfileInto(const std::string& remote, int fd, const std::string& local, std::int64_t& cerr);
  // Sends a local entry to the on-prem side; with stream set, registers a
  // write stream for a regular file and returns its number there at once.
  zerr::Error PutfileAsync(const std::string& src, const std::string& dst, std::int64_t* stream, std::int64_t& cerr);
  // Queues one block of a stream: 0 when queued or skipped, -1 when it
  // cannot be compressed.
  int StreamWrite(std::int64_t stream, std::string_view bytes, std::int64_t off, std::int64_t& cerr);
  // Ends a stream with the file's attributes and waits for its call.
  zerr::Error CloseStream(std::int64_t stream, const std::string& path, std::int64_t& cerr);

 private:
  zerr::Error fetchInto(const std::string& remote, int fd, const std::string& local, std::int64_t& cerr,
                        const GetfileProgress* progress);
  struct Loop;
  struct Net;

  Client(std::shared_ptr<command::ServerConfig> conf, Options opts);
  void init();
  void initLoop();
  void initDebug();  // dbgapi.cpp

  std::shared_ptr<Srpc> rpc() const;
  void barrier();

  // connection
  zerr::Error dialWS();
  zerr::Error authenticate();
  zerr::Error sendAuthMessage(const Credentials& cred, bool onprem, bool vpn, const std::string& pair, bool global);
  void sendPingMessage();
  zerr::Error sendCloseMessage();
  void Close();
  void reset();
  std::shared_ptr<Srpc> newRpc(bool onprem, std::int64_t maxChCap, bool global);
  std::shared_ptr<wetsock::Conn> ws() const;

  // state machine
  std::unique_ptr<FSM> initFSM();
  void qEvent(const std::string& ev);
  void reconnectCb();
  void establishedCb();
  void closeAction();
  void rpcServe(std::shared_ptr<Srpc> sr, std::uint64_t gen);
  void pushDone(std::string text, std::uint64_t gen, bool wait);
  void endProcess(int code);

  const Options opts_;
  std::shared_ptr<Net> net_;  // shared with the in-process tunnels' websockets
  std::unique_ptr<FSM> fsm_;
  std::shared_ptr<Loop> loop_;  // shared with the ping completions

  mutable std::mutex srMu_;
  std::shared_ptr<Srpc> sr_;

  // The threads serving admitted connections, one per connection; the loop
  // joins the ended ones at each new connection and all of them when it
  // ends, so that none outlives the loop that started it.
  struct ServeThread {
    zthread::Thread th;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex serveMu_;
  std::vector<ServeThread> serving_;
  // Joins the ended serve threads, or all (one that is this thread is
  // left to end).
  void joinServing(bool all);

  mutable std::mutex connMu_;
  std::shared_ptr<wetsock::Conn> ws_, wsp_, wst_;
  std::uint64_t gen_ = 0;  // counts admitted "/ws" connections
  std::chrono::steady_clock::time_point lastDial_{};  // run loop only

  mutable std::mutex readyMu_;
  zchan::ChanPtr<bool> ready_;
  std::promise<void> readyPromise_;
  std::shared_future<void> readyFuture_;

  mutable std::mutex seamMu_;
  std::shared_ptr<TokenLogin> login_;
  std::shared_ptr<Monitor> monitor_;
  std::string accessToken_;
  std::shared_ptr<zydbg::ZyDbg> sdbg_;

  struct Stats {
    std::atomic<std::uint64_t> reconnect{0}, ping{0}, pong{0}, connect{0};
  } stats_;
};

// ---- log file -----------------------------------------------------------------

// Directs the process log to the file named by ZYLVANTA_ZYLC_LOG_PATH
// (opened for appending), else to standard output.
void Setlogfile();
// Empties the current log file and reopens it; nothing without one.
void Truncatelogfile();

}  // namespace clib
