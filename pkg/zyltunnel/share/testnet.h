// Loopback helpers of the tunnel tests: listeners on 127.0.0.1 with a port
// chosen by the system, connects whose reads and writes give up after a
// bound, whole reads and writes, an echo service, a SOCKS5 CONNECT.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace share::testnet {

// Polls f every 10 ms until true or the limit; returns the last answer.
inline bool Eventually(const std::function<bool()>& f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

inline int Listen(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A TCP connection to 127.0.0.1:port whose every read and write gives up
// after `timeoutSec` without progress (a test never hangs on a peer that
// went quiet); -1 when nothing accepts.
inline int Connect(int port, int timeoutSec = 20) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval tv{timeoutSec, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

// Writes all n bytes; false when the peer is gone or a write timed out.
inline bool SendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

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

// Everything up to the end of the stream (or a reset or time-out).
inline std::string RecvAll(int fd) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

// True when the peer ended the stream (recv gives 0 or a reset).
inline bool AtEof(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) <= 0;
}

// Sends data on fd while reading as much back (a writer of its own, so a
// payload larger than the socket buffers cannot stall both ends); what came
// back.
inline std::string RoundTrip(int fd, const std::string& data) {
  std::thread w([&] { SendAll(fd, data); });
  std::string back = RecvN(fd, data.size());
  w.join();
  return back;
}

// A SOCKS5 CONNECT (no authentication) to 127.0.0.1:port over fd; true when
// granted.
inline bool SocksConnect(int fd, int port) {
  if (!SendAll(fd, std::string("\x05\x01\x00", 3)) || RecvN(fd, 2) != std::string("\x05\x00", 2)) return false;
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  if (!SendAll(fd, req)) return false;
  auto rep = RecvN(fd, 10);
  return rep.size() == 10 && rep[1] == 0;
}

// One HTTP/1.1 GET with "Connection: close" (and `extra` header lines, each
// ending in CRLF); the status (0 when there was no answer) and the body.
inline std::pair<int, std::string> HttpGet(int port, const std::string& target, const std::string& extra = "") {
  int fd = Connect(port);
  if (fd < 0) return {0, ""};
  SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n");
  std::string all = RecvAll(fd);
  ::close(fd);
  auto sp = all.find(' ');
  int status = sp == std::string::npos ? 0 : std::atoi(all.c_str() + sp + 1);
  auto body = all.find("\r\n\r\n");
  return {status, body == std::string::npos ? "" : all.substr(body + 4)};
}

// Echoes fd until its peer ends the stream, then ends its own direction (a
// half-close: the peer still reads all that was echoed). The caller closes.
inline void EchoUntilEof(int fd) {
  std::vector<char> buf(256 << 10);
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;)
    if (!SendAll(fd, buf.data(), static_cast<std::size_t>(n))) break;
  ::shutdown(fd, SHUT_WR);
}

// Echoes every connection, as fast as loopback goes, until it is destroyed;
// the destructor also ends the connections still open, so a peer that never
// closes does not keep it waiting.
class EchoServer {
 public:
  EchoServer() {
    fd_ = Listen(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard l(mu_);
        conns_.push_back(c);
        threads_.emplace_back([c] { EchoUntilEof(c); });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::lock_guard l(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
  }
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace share::testnet
