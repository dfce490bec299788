// Pieces of the end-to-end client tests around the real programs (zyld in
// its data role with a test CA, zylc), which start through the shared
// Child and Zyld: zylc's configuration, and a gate between a client and the
// server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/net.h"
#include "tests/support/tls.h"
#include "tests/support/zyld.h"

namespace clienttest {

using testsupport::Child;
using testsupport::Zyld;
using testsupport::CanConnect;
using testsupport::FreePort;
using testsupport::MakeZyldPki;

// zylc's working directory dir/zylc with a configuration that trusts caFile.
inline void MakeZylcDir(const std::string& dir, const std::string& caFile) {
  std::filesystem::create_directories(dir + "/zylc");
  std::ofstream(dir + "/zylc/.zylc.toml", std::ios::trunc) << "[Server]\ncertificate = \"" << caFile << "\"\n";
}

}  // namespace clienttest

#include <atomic>
#include <mutex>
#include <set>

namespace clienttest {

// A TCP forwarder on 127.0.0.1 for one client's connections: while it is
// shut, it drops what it carries and refuses new connections, as a network
// outage between that client and the server would.
class Gate {
 public:
  explicit Gate(int target) : target_(target) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~Gate() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    Shut();
    for (auto& t : pumps_) t.join();
    ::close(lfd_);
  }
  int port() const { return port_; }
  void Shut() {
    std::lock_guard lk(mu_);
    open_ = false;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
  }

 private:
  void accept() {
    while (!stop_) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(target_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (!open_ || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      fds_.insert(c);
      fds_.insert(s);
      pumps_.emplace_back([this, c, s] { pump(c, s); });
      pumps_.emplace_back([this, c, s] { pump(s, c); });
    }
  }
  void pump(int from, int to) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        // MSG_NOSIGNAL: the far end may already be shut.
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) goto out;
        off += w;
      }
    }
  out:
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  int target_, lfd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool open_ = true;
  std::set<int> fds_;  // closed when the gate goes
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace clienttest
