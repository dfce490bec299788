// The tunnel server's SOCKS5 server (RFC 1928): no authentication, the
// CONNECT command only, destinations given as IPv4, IPv6 or a name that is
// resolved here. One instance serves every session; Serve runs on the
// caller's thread (the channel's) and pipes the client with the connection
// it made until either side ends. Nothing is logged.
//
// Memory per connection: the request (at most 262 bytes) and Pipe's buffers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/zerr/error.h"
#include "pkg/zyltunnel/share/stream.h"

namespace share {

class Socks5Server {
 public:
  // How a destination "host:port" is reached; DialTCP by default (tests
  // count or refuse dials through it).
  using Dialer = std::function<zerr::Result<std::unique_ptr<FdStream>>(std::string_view hostport)>;

  Socks5Server() = default;
  explicit Socks5Server(Dialer dial) : dial_(std::move(dial)) {}

  // Serves one client stream to its end. Returns why a request was refused
  // or failed (for the caller's log); none after a carried-out CONNECT.
  // The client stream is closed on every way out.
  zerr::Error Serve(Stream& client) const;

 private:
  Dialer dial_;
};

}  // namespace share
