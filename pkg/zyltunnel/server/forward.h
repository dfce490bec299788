// The server's HTTP forwarder: every plain request goes to the configured
// server's scheme and host with its own path and query, the Host header set
// to that host, and the answer comes back as it is. One blocking exchange
// per request on the handler's thread (libcurl), bodies streamed back.
#pragma once

#include <memory>
#include <string>

#include "pkg/httpx/http.h"
#include "pkg/util/zerr/error.h"
#include "pkg/zyltunnel/share/logger.h"

namespace server {

class Forwarder {
 public:
  // "Missing protocol (<url>)" under log's prefix for a URL without a
  // host; the URL's password never appears in a message.
  static zerr::Result<std::unique_ptr<Forwarder>> Make(const std::string& url, const share::Logger& log);
  void Serve(httpx::ResponseWriter& w, httpx::Request& r) const;
  const std::string& Base() const { return base_; }

 private:
  std::string base_;  // scheme "://" host
  std::string host_;
};

}  // namespace server
