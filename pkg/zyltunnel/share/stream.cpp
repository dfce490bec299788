#include "pkg/zyltunnel/share/stream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/util/zthread/zthread.h"

namespace share {

FdStream::~FdStream() {
  if (fd_ >= 0) ::close(fd_);
}

zerr::Result<std::size_t> FdStream::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    return zerr::Fail(zerr::Error::Sys(errno));
  }
}

zerr::Error FdStream::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return zerr::Error::Sys(errno);
    data.remove_prefix(static_cast<std::size_t>(r));
  }
  return {};
}

zerr::Error FdStream::Close() {
  std::lock_guard l(mu_);
  if (closed_) return zerr::Error::Closed();
  closed_ = true;
  // shutdown wakes a thread blocked in recv or send on the descriptor;
  // the descriptor itself is released with the stream, so a number reused
  // by another open never meets a late read.
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

zerr::Error FdStream::CloseWrite() {
  std::lock_guard l(mu_);
  if (closed_) return zerr::Error::Closed();
  if (::shutdown(fd_, SHUT_WR) != 0) return zerr::Error::Sys(errno);
  return {};
}

void FdStream::Abort() {
  std::lock_guard l(mu_);
  if (closed_) return;
  closed_ = true;
  // A zero linger makes the final close a reset too; disconnecting a TCP
  // socket sends the reset now and fails blocked reads and writes, where a
  // shutdown would send a FIN the peer takes for the end of the data.
  linger lg{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  sockaddr sa{};
  sa.sa_family = AF_UNSPEC;
  if (::connect(fd_, &sa, sizeof sa) != 0) ::shutdown(fd_, SHUT_RDWR);
}

zerr::Result<std::unique_ptr<FdStream>> DialTCP(std::string_view hostport) {
  auto fail = [&](std::string cause) {
    return zerr::Fail(zerr::Error::Msg("dial tcp " + std::string(hostport) + ": " + cause));
  };
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(hostport.substr(0, colon)), port(hostport.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? zerr::ErrnoText(errno) : ::gai_strerror(rc));
  int lastErr = ECONNREFUSED;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int r;
    do r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    while (r < 0 && errno == EINTR);
    if (r == 0) {
      ::freeaddrinfo(res);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<FdStream>(fd);
    }
    lastErr = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return fail("connect: " + zerr::ErrnoText(lastErr));
}

namespace {

// Each direction's buffer starts small and doubles while reads fill it,
// up to kCopyMost: a bulk transfer then hands the SSH layer a few packets'
// worth per write (each write is a hand-over to the connection's strand and
// back), an interactive connection keeps the small one.
constexpr std::size_t kCopyFirst = 32u << 10;
constexpr std::size_t kCopyMost = 256u << 10;

struct Copied {
  std::int64_t bytes = 0;
  bool eof = false;         // the source ended; else a read or write failed
  bool readFailed = false;  // the failure was the source's
};

Copied Copy(Stream& from, Stream& to) {
  Copied c;
  std::vector<char> buf(kCopyFirst);
  for (;;) {
    auto n = from.Read(buf.data(), buf.size());
    if (!n) {
      c.readFailed = true;
      return c;
    }
    if (*n == 0) {
      c.eof = true;
      return c;
    }
    if (to.Write(std::string_view(buf.data(), *n))) return c;
    c.bytes += static_cast<std::int64_t>(*n);
    if (*n == buf.size() && buf.size() < kCopyMost) buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::pair<std::int64_t, std::int64_t> Pipe(Stream& source, Stream& destination) {
  std::mutex mu;
  int ended = 0;
  bool failed = false;
  // Called once per direction as it stops. The copies' outcome is what the
  // caller hears; the closes here are the way out and report nothing.
  auto stopped = [&](Stream& from, Stream& to, const Copied& c) {
    std::lock_guard l(mu);
    if (failed) return;
    if (c.eof && !to.CloseWrite()) {
      if (++ended == 2) {
        (void)source.Close();
        (void)destination.Close();
      }
      return;
    }
    failed = true;
    Stream& bad = c.eof || !c.readFailed ? to : from;
    Stream& other = &bad == &to ? from : to;
    (void)bad.Close();
    other.Abort();
  };
  std::int64_t received = 0;
  zthread::Thread back;
  if (back.Start([&] {
        auto c = Copy(destination, source);
        received = c.bytes;
        stopped(destination, source, c);
      })) {
    // No thread for the second copy: the connection cannot be served.
    (void)source.Close();
    (void)destination.Close();
    return {0, 0};
  }
  auto c = Copy(source, destination);
  stopped(source, destination, c);
  back.Join();
  return {c.bytes, received};
}

}  // namespace share
