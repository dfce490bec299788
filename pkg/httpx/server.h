// The HTTP/1.1 server: a listener (plain TCP or TLS) on Boost.Asio with one
// coroutine per connection on that connection's strand, and handlers run on
// a bounded pool of worker threads (see http.h). Request bodies are read
// whole, up to a limit per route, before the handler runs, or, on a route
// with header checks (Route::Checks), only once those checks passed.
// Responses are buffered and sent with Content-Length, or streamed in chunks
// once the handler flushes.
//
// Hostile clients: a request that no route of the server's Router takes is
// answered without its body being read (the connection then closes);
// every request is framed by exactly one of
// Content-Length or a chunked Transfer-Encoding (anything else is answered
// 400 or 501 and the connection closed), HTTP/1.1 requests carry one Host,
// and every network step has a time-out (ServerOptions). Memory per
// connection is the header limit plus the body limit of the route, and only
// for requests that passed the route's checks. Connections that were
// upgraded to websockets, and answers a handler streams (Flush before the
// end), count neither against maxConns nor against maxHandlers: they live
// as long as their owner keeps them.
//
// Threads: ioThreads single-threaded io_contexts, each run by one thread
// (pkg/util/iospin); a connection stays on one of them for its whole life,
// so its completions never hop between threads and its TLS stream is never
// touched from two at once (a Beast read may itself write pong and close
// frames). Time-outs are checked by one coarse watchdog per connection.
// A connection has one way out: every path (refused over the cap, failed
// TLS handshake, served) reaches its end, which stops the watchdog and
// gives back its place under maxConns; a TLS connection without a session
// is closed without a TLS shutdown. Handlers run on worker threads
// (startThread), never on an io thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/httpx/http.h"
#include "pkg/httpx/router.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zthread/zthread.h"

namespace httpx {

struct ServerOptions {
  // Largest request body when the route sets no limit of its own.
  std::size_t maxBody = 1u << 20;
  // Largest request line plus header fields (431 beyond).
  std::size_t maxHeader = 64u << 10;
  // Threads that run the network side; 0 picks from the machine (2..8).
  int ioThreads = 0;
  // Handlers of short requests running at once; a request beyond them is
  // answered 503.
  int maxHandlers = 256;
  // A worker thread that has had nothing to run for this long ends (zero:
  // never); the pool starts threads again as requests come.
  std::chrono::milliseconds workerIdle{std::chrono::seconds(30)};
  // Request bodies read whole before their handler, summed over the
  // requests being read or handled: a body that would pass it (unless it
  // is the only one) is answered 503 unread. Zero: no such bound.
  std::size_t maxBodyMemory = 256u << 20;
  // Open connections that are neither upgraded nor streaming; a connection
  // beyond them is refused (503 on plain TCP, closed on TLS).
  int maxConns = 1024;

  // Time-outs; zero means none. A connection that exceeds one is closed.
  // The TLS handshake, from the accept.
  std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
  // A request's line and header fields, from the first request's start
  // (or the first byte of a later one on a kept-alive connection).
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // Waiting for the next request on a kept-alive connection.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // Progress of a request body: each read must bring bytes within it.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  // The whole body: it must come in at bodyMinRate bytes a second on
  // average after a start of bodyGrace (zero rate: no such bound), so a
  // body trickled in holds its connection for seconds, not without end.
  std::chrono::milliseconds bodyGrace{std::chrono::seconds(10)};
  std::size_t bodyMinRate = 1024;
  // Progress of an answer: each write must take bytes within it (a peer
  // that stops reading fails the handler's Write). Streams keep it too.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};

  // The body limit for a request, by its method, path and query; nullopt
  // uses maxBody. Set automatically when the server is given a Router.
  std::function<std::optional<std::size_t>(const Request&)> bodyLimit;
  // Whether the body of a request is left unread until the handler asks
  // for it (ReadBody); set automatically from a Router's checked routes.
  std::function<bool(const Request&)> deferBody;
  // Starts a worker thread on the given owner (zthread::Thread::Start by
  // default). A start that fails is a saturated pool: the request is
  // answered 503. Tests inject that.
  std::function<zerr::Error(zthread::Thread&, std::function<void()>)> startThread;
};

class Server {
 public:
  explicit Server(Handler h, ServerOptions opts = {});
  explicit Server(std::shared_ptr<const Router> r, ServerOptions opts = {});
  // Stops serving (see Stop).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on "host:port" (":port" or "0.0.0.0:port" for every
  // interface, port 0 for any free port). Error texts as
  // "listen tcp 0.0.0.0:443: bind: address already in use".
  zerr::Error Listen(std::string_view addr);
  // As Listen, serving TLS with a PEM certificate (chain) and key. A missing
  // or bad file fails here ("open new.crt: no such file or directory").
  zerr::Error ListenTLS(std::string_view addr, const std::string& certFile, const std::string& keyFile);
  // The bound port (after Listen).
  std::uint16_t Port() const;

  // Serves in background threads and returns at once.
  zerr::Error Start();
  // Start, then wait until the listener fails (its error) or Stop (none).
  zerr::Error Serve();
  // Closes the listener and every connection, waits for running handlers
  // to return and stops the network threads. Websockets handed to routes
  // run on this server's threads too: their owners must be done with them
  // before the server is destroyed.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Listen and Serve in one blocking call, as a program's main listener does.
zerr::Error ListenAndServe(std::string_view addr, Handler h, ServerOptions opts = {});
zerr::Error ListenAndServeTLS(std::string_view addr, const std::string& certFile, const std::string& keyFile,
                              Handler h, ServerOptions opts = {});

// The media type of a body by its first bytes ("text/html; charset=utf-8",
// "text/plain; charset=utf-8", "application/octet-stream", ...).
std::string DetectContentType(std::string_view data);

}  // namespace httpx
