// The HTTP layer of the code base: requests, response writers, handlers and
// middleware. The network side (server.h) runs on Boost.Beast; this header
// keeps Beast out so that handlers and routers compile light.
//
// Handlers are ordinary blocking functions: each request is served on a
// worker thread of its own, so a handler may run a script for
// minutes, stream its output, or take over a websocket (websocket.h) and read
// it in a loop. A handler must not be called from an io_context thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace httpx {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of a field, or "" when absent.
  std::string Get(std::string_view name) const;
  std::optional<std::string> Lookup(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Lookup(name).has_value(); }
  // Replaces every value of the field with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

namespace detail {
struct Exchange;  // the connection-side state of one request (server.cpp)
}

struct Request {
  std::string method;     // "GET"
  std::string target;     // the request-target as sent: "/a%20b?x=1"
  std::string path;       // decoded path: "/a b"
  std::string rawPath;    // path as sent: "/a%20b"
  std::string rawQuery;   // "x=1"
  int versionMajor = 1, versionMinor = 1;
  Headers header;
  std::string host;        // the Host header
  std::string body;        // the whole body (within the route's limit)
  std::string remoteAddr;  // "ip:port" of the peer
  bool tls = false;

  // Path variables of the matched route ({name} segments, query templates).
  std::map<std::string, std::string> vars;
  // Values that middleware hands on to later steps (for example the
  // validated token under "user").
  std::map<std::string, std::any> context;

  // The first value of a query key; nullopt when the key is absent.
  std::optional<std::string> Query(std::string_view key) const;
  // All query pairs in order ('+' and %XX decoded; bad pairs skipped).
  const std::vector<std::pair<std::string, std::string>>& QueryPairs() const;
  std::string Var(std::string_view name) const;
  // "http://host/path?query" as a log line would show the URL (the target).
  const std::string& URL() const { return target; }

  // Set by the server; used by the websocket upgrade.
  std::shared_ptr<detail::Exchange> exchange;

 private:
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
};

// Builds a request for tests and in-process calls (no connection behind it).
Request NewRequest(std::string method, std::string target, std::string body = "");

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Header fields of the response; changes after the header went out are
  // ignored.
  virtual Headers& Header() = 0;
  // Sends the status (once; later calls are ignored). Without a call, the
  // first Write sends 200.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Bytes are buffered; Flush (or a full buffer) sends
  // them, as a chunk unless the handler set Content-Length. An error means
  // the peer is gone: the handler should stop.
  virtual zerr::Error Write(std::string_view data) = 0;
  // Sends the header and everything buffered now.
  virtual zerr::Error Flush() = 0;
  // The status that was (or will be) sent; 0 before WriteHeader/Write.
  virtual int Status() const = 0;
  virtual bool HeaderSent() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// A step in front of a handler: takes the next handler, returns the one to
// call. A step that rejects a request answers it and does not call next.
using Middleware = std::function<Handler(Handler next)>;

// Wraps h in the steps, the first step outermost: Chain({a, b}, h) runs a,
// then b, then h.
Handler Chain(const std::vector<Middleware>& steps, Handler h);

// Reads the request's body when the server left it unread (a route with
// header checks, see Route::Checks): sends "100 Continue" when the client
// asked for it, then reads within the route's limit and the server's body
// time-out into r.body. True when the body is there (also when it was
// read before the handler, or the request is not from a connection); false
// when it could not be read, in which case the answer (413, 400) is made
// and the handler should return.
bool ReadBody(ResponseWriter& w, Request& r);

// The reason phrase of a status ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);

// Plain-text error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options nosniff, the status, and text with a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
Handler NotFoundHandler();
// 405 with an empty body (what the router answers on a method mismatch).
void MethodNotAllowed(ResponseWriter& w, Request& r);

// A response writer that records the answer in memory (tests and in-process
// calls).
class Recorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  zerr::Error Write(std::string_view data) override;
  zerr::Error Flush() override;
  int Status() const override { return status_; }
  bool HeaderSent() const override { return status_ != 0; }

  int code() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  const Headers& headers() const { return sent_; }
  int flushes() const { return flushes_; }

 private:
  Headers header_, sent_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

// ---- URL helpers ------------------------------------------------------------

// Decodes %XX escapes (and '+' as space when plusSpace); nullopt on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plusSpace);
// Escapes for a query value ("a b&c" -> "a+b%26c").
std::string QueryEscape(std::string_view s);
// Escapes for a path ("a b/c" -> "a%20b/c").
std::string PathEscape(std::string_view s);
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view rawQuery);
// The shortest equivalent of a rooted path ("/a/./b/../c//" -> "/a/c/"); the
// result always begins with "/" and keeps a trailing slash.
std::string CleanPath(std::string_view p);
// The usual text of an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(std::int64_t unixSeconds);
std::optional<std::int64_t> ParseHttpDate(std::string_view s);
// Whether a comma-separated header value ("keep-alive, Upgrade") holds token,
// ignoring case and the blanks around each item.
bool TokenListHas(std::string_view list, std::string_view token);

}  // namespace httpx
