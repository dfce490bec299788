#include "pkg/zyltunnel/share/tunnel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/zyltunnel/share/splice.h"

namespace share {

void Cancel::Trigger() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard l(mu_);
    if (done_) return;
    done_ = true;
    fns.swap(fns_);
  }
  for (auto& f : fns) f();
}

bool Cancel::Cancelled() const {
  std::lock_guard l(mu_);
  return done_;
}

void Cancel::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    if (!done_) {
      fns_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void HandleTCPStream(const Logger& log, ConnStats& stats, NewChannel& ch, std::string_view target) {
  auto stream = ch.Accept();
  if (!stream) {
    log.Debugf("Failed to accept stream: {}", stream.error().text());
    return;
  }
  auto conn = DialTCP(target);
  if (!conn) {
    log.Debugf("Remote failed ({})", conn.error().text());
    (void)(*stream)->Close();
    return;
  }
  stats.Open();
  log.Debugf("{}: Open", stats.String());
  auto [sent, received] = Pipe(**stream, **conn);
  stats.Close();
  log.Debugf("{}: Close (sent {} received {})", stats.String(), HumanBytes(static_cast<std::uint64_t>(sent)),
             HumanBytes(static_cast<std::uint64_t>(received)));
}

TCPProxy::TCPProxy(const Logger& log, GetSSHConn ssh, int index, Remote remote)
    : state_(std::make_shared<State>()), id_(index + 1) {
  state_->log = log.Fork("proxy#{}:{}", id_, remote.String());
  state_->ssh = std::move(ssh);
  state_->remote = std::move(remote);
}

TCPProxy::~TCPProxy() = default;

zerr::Error TCPProxy::Start(std::shared_ptr<Cancel> cancel) {
  const auto& r = state_->remote;
  std::string addr = r.LocalHost + ":" + r.LocalPort;
  auto fail = [&](std::string cause) { return state_->log.Errorf("{}", "listen tcp4 " + addr + ": " + cause); };
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(r.LocalHost.empty() ? nullptr : r.LocalHost.c_str(), r.LocalPort.c_str(), &hints, &res);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? zerr::ErrnoText(errno) : ::gai_strerror(rc));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return fail("socket: " + zerr::ErrnoText(errno));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int e = errno;
    ::freeaddrinfo(res);
    ::close(fd);
    return fail("bind: " + zerr::ErrnoText(e));
  }
  ::freeaddrinfo(res);
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return fail("listen: " + zerr::ErrnoText(e));
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) port_ = ntohs(sa.sin_port);
  state_->fd = fd;
  if (!state_->tasks.Go([st = state_, cancel = std::move(cancel)] { AcceptLoop(st, cancel); })) {
    ::close(fd);
    state_->fd = -1;
    return fail("thread: no thread for the accept loop");
  }
  return {};
}

void TCPProxy::AcceptLoop(std::shared_ptr<State> st, std::shared_ptr<Cancel> cancel) {
  st->log.Infof("Listening");
  cancel->OnCancel([st] {
    std::lock_guard l(st->mu);
    if (st->loopEnded) return;
    // Wakes the accept below; the loop closes the descriptor.
    ::shutdown(st->fd, SHUT_RDWR);
    st->log.Infof("Closed");
  });
  for (;;) {
    int c = ::accept4(st->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      auto ssh = st->ssh ? st->ssh() : nullptr;
      auto conn = ssh ? ssh->Ssh() : nullptr;
      if (!ssh || conn) {
        // Served without a thread: spliced, or closed at once.
        Serve(st, c, std::move(ssh));
        continue;
      }
      // No thread to serve it: refused, the listener goes on.
      if (!st->tasks.Go([st, c, ssh] { Serve(st, c, ssh); })) ::close(c);
      continue;
    }
    int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    {
      std::lock_guard l(st->mu);
      st->loopEnded = true;
      ::close(st->fd);
    }
    if (!cancel->Cancelled()) st->log.Infof("Accept error: {}", zerr::ErrnoText(e));
    return;
  }
}

void TCPProxy::Serve(std::shared_ptr<State> st, int fd, std::shared_ptr<ChannelOpener> ssh) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto log = st->log.Fork("conn#{}", ++st->count);
  log.Debugf("Open");
  if (!ssh) {
    log.Debugf("No remote connection");
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return;
  }
  if (auto conn = ssh->Ssh()) {
    // The opener (and what it holds, a channel's place under a cap) and
    // the owner's count stay until the splice ends.
    OpenAndSplice(log, conn, fd, st->remote.Target(), [ssh, hold = st->tasks.Hold()] {});
    return;
  }
  FdStream conn(fd);
  auto ch = ssh->OpenChannel(kChannelType, st->remote.Target());
  if (!ch) {
    log.Infof("Stream error: {}", ch.error().text());
    (void)conn.Close();
    return;
  }
  auto [sent, received] = Pipe(conn, **ch);
  log.Debugf("Close (sent {} received {})", HumanBytes(static_cast<std::uint64_t>(sent)),
             HumanBytes(static_cast<std::uint64_t>(received)));
  (void)conn.Close();
}

}  // namespace share
