// Loopback helpers of this package's tests: listeners on 127.0.0.1 with a
// port chosen by the system, connects, whole reads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace share::testnet {

inline int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) return -1;
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

inline int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval tv{20, 0};  // bounds every read of a test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port with nothing listening on it (bound, then released). It is taken
// below the ephemeral range (32768 and up by default), where the system
// puts every port-0 listener and every outgoing connection: a test that
// listens on the port a moment later does not meet a parallel run's
// connection or listener there.
inline int FreePort() {
  static std::atomic<unsigned> seq{static_cast<unsigned>(::getpid()) * 7919u};
  for (int tries = 0; tries < 1000; ++tries) {
    int port = 20000 + static_cast<int>(seq.fetch_add(7877u) % 12000u);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) return port;
  }
  int port = 0;
  int fd = Listen(&port);
  ::close(fd);
  return port;
}

inline void SendAll(int fd, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    auto n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Reads exactly n bytes (fewer at the end of the stream or a time-out).
inline std::string RecvN(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// True when the peer ended the stream (recv gives 0 or a reset).
inline bool AtEof(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// Echoes every connection until the listener is closed.
class EchoServer {
 public:
  EchoServer() {
    fd_ = Listen(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        conns_.emplace_back([c] {
          char buf[16384];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) SendAll(c, std::string(buf, n));
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

}  // namespace share::testnet
