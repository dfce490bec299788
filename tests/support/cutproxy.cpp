#include "tests/support/cutproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/zyltunnel/share/testnet.h"

namespace testsupport {

namespace {
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

using share::testnet::SendAll;
}  // namespace

struct CutProxy::Impl {
  int upstream = 0;
  int lfd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptor;

  std::mutex mu;
  std::vector<std::thread> pumps;
  std::uint64_t connGen = 0;  // the live connection
  std::uint64_t up = 0;       // bytes upstream on it
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  int cuts = 0;

  void Pump(int cfd, int ufd, std::uint64_t gen) {
    pollfd fds[2] = {{cfd, POLLIN, 0}, {ufd, POLLIN, 0}};
    char buf[1 << 16];
    bool cut = false;
    while (!stop && !cut) {
      int r = ::poll(fds, 2, 100);
      if (r < 0) break;
      if (r == 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        std::size_t pass = static_cast<std::size_t>(n);
        if (i == 0) {
          std::lock_guard lk(mu);
          if (gen == connGen) {
            if (up + pass >= limit) {
              pass = static_cast<std::size_t>(limit - up);
              cut = true;
              limit = std::numeric_limits<std::uint64_t>::max();
              ++cuts;
            }
            up += pass;
          }
        }
        if (!SendAll(i == 0 ? ufd : cfd, buf, pass) || cut) done = true;
      }
      if (done) break;
    }
    // Both sides at once, as a broken network path looks to each end.
    ::shutdown(cfd, SHUT_RDWR);
    ::shutdown(ufd, SHUT_RDWR);
    ::close(cfd);
    ::close(ufd);
  }

  void Accept() {
    while (!stop) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (cfd < 0) continue;
      int ufd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto a = Loopback(upstream);
      if (::connect(ufd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(ufd);
        ::close(cfd);
        continue;
      }
      std::lock_guard lk(mu);
      std::uint64_t gen = ++connGen;
      up = 0;
      pumps.emplace_back([this, cfd, ufd, gen] { Pump(cfd, ufd, gen); });
    }
  }
};

CutProxy::CutProxy(int upstreamPort) : impl_(std::make_shared<Impl>()) {
  impl_->upstream = upstreamPort;
  impl_->lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl_->lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = Loopback(0);
  ::bind(impl_->lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(impl_->lfd, 16);
  socklen_t len = sizeof a;
  ::getsockname(impl_->lfd, reinterpret_cast<sockaddr*>(&a), &len);
  impl_->port = ntohs(a.sin_port);
  impl_->acceptor = std::thread([i = impl_.get()] { i->Accept(); });
}

CutProxy::~CutProxy() {
  impl_->stop = true;
  impl_->acceptor.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lk(impl_->mu);
    pumps.swap(impl_->pumps);
  }
  for (auto& t : pumps) t.join();
  ::close(impl_->lfd);
}

int CutProxy::port() const { return impl_->port; }

void CutProxy::CutAfter(std::uint64_t n) {
  std::lock_guard lk(impl_->mu);
  impl_->limit = impl_->up + n;
}

std::uint64_t CutProxy::Upstream() const {
  std::lock_guard lk(impl_->mu);
  return impl_->up;
}

int CutProxy::Cuts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->cuts;
}

}  // namespace testsupport
