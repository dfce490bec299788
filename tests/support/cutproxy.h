// A TCP proxy on 127.0.0.1 (port chosen at run time) that forwards each
// accepted connection to an upstream port and can cut the live connection
// after a given number of bytes have gone upstream, as a network failure
// would while both ends live: both sockets are closed, what was in flight
// is lost. Later connections are forwarded until cut again.
#pragma once

#include <cstdint>
#include <memory>

namespace testsupport {

class CutProxy {
 public:
  explicit CutProxy(int upstreamPort);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  int port() const;
  // Cuts the live connection once n more bytes went upstream over it (those
  // n are forwarded). Once cut, connections are forwarded whole again.
  void CutAfter(std::uint64_t n);
  // Bytes gone upstream over the live connection so far.
  std::uint64_t Upstream() const;
  // Connections cut so far.
  int Cuts() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace testsupport
