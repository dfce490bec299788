// The HTTP/1.1 server: a listener (plain TCP or TLS) on Boost.Asio with one
// coroutine per connection on that connection's strand, and handlers run on
// worker threads (see http.h). Request bodies are read whole before the
// handler runs, up to a limit per route; responses are buffered and sent
// with Content-Length, or streamed in chunks once the handler flushes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/httpx/http.h"
#include "pkg/httpx/router.h"
#include "pkg/util/zerr/error.h"

namespace httpx {

struct ServerOptions {
  // Largest request body when the route sets no limit of its own.
  std::size_t maxBody = 64u << 20;
  // Largest request line plus header fields.
  std::size_t maxHeader = 1u << 20;
  // Threads that run the network side; 0 picks from the machine (2..8).
  int ioThreads = 0;
  // The body limit for a request, by its method, path and query; nullopt
  // uses maxBody. Set automatically when the server is given a Router.
  std::function<std::optional<std::size_t>(const Request&)> bodyLimit;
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
