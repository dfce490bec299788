#include "pkg/zyltunnel/share/splice.h"

#include <unistd.h>

#include <atomic>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <utility>
#include <vector>

namespace share {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kCopyFirst = 32u << 10;
constexpr std::size_t kCopyMost = 256u << 10;

// One spliced connection; every member is touched on the executor only.
// Each direction is a chain of one operation at a time; a chain that
// stops counts itself out once, and the last one out reports.
struct Splicer : std::enable_shared_from_this<Splicer> {
  Splicer(tcp::socket s, std::shared_ptr<sshx::Channel> c, std::function<void(Carried)> d)
      : sock(std::move(s)), ch(std::move(c)), done(std::move(d)), buf(kCopyFirst) {}

  tcp::socket sock;
  std::shared_ptr<sshx::Channel> ch;
  std::function<void(Carried)> done;
  std::vector<char> buf;  // socket → channel
  Carried carried;
  int running = 2;
  int ended = 0;
  bool failed = false;
  bool channelEnded = false;  // the channel's EOF was passed on
  bool channelGone = false;   // the channel is closed: nothing more goes through it

  void Start() {
    ReadSocket();
    ReadChannel();
    // Once the channel's data ended, only the socket's reads are pending,
    // and a peer that never writes would hold them (and the socket) for
    // good: the channel's end is what ends them.
    ch->OnGone([self = shared_from_this()](zerr::Error err) { self->Gone(std::move(err)); });
  }

  void Gone(zerr::Error err) {
    channelGone = true;
    if (failed || ended == 2) return;
    if (err) {
      // The tunnel broke: the other side learns it as a reset.
      failed = true;
      boost::system::error_code ec;
      sock.set_option(asio::socket_base::linger(true, 0), ec);
      sock.close(ec);
      ch->Close();
      return;
    }
    if (channelEnded) CloseSocket();
  }

  // The peer closed the channel after its EOF: what the socket still sends
  // has nowhere to go; the pending read fails and ends the splice.
  void CloseSocket() {
    boost::system::error_code ec;
    sock.close(ec);
  }

  // ---- socket → channel
  void ReadSocket() {
    sock.async_read_some(asio::buffer(buf), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
      if (self->failed) return self->Stopped();
      if (ec == asio::error::eof) {
        self->ch->CloseWrite();
        return self->Ended();
      }
      if (ec) return self->Fail(true);
      self->ch->Write(std::string_view(self->buf.data(), n), [self, n](zerr::Error err) {
        if (self->failed) return self->Stopped();
        if (err) return self->Fail(false);
        self->carried.sent += static_cast<std::int64_t>(n);
        if (n == self->buf.size() && self->buf.size() < kCopyMost) self->buf.resize(self->buf.size() * 2);
        self->ReadSocket();
      });
    });
  }

  // ---- channel → socket
  // Channel data on its way to the socket, shared with the channel, which
  // may drop its own hold (a channel closed meanwhile) before the write ends.
  std::shared_ptr<const std::string> out;

  void ReadChannel() {
    ch->ReadOwned([self = shared_from_this()](zerr::Error err, std::shared_ptr<const std::string> data) {
      if (self->failed) return self->Stopped();
      if (err) {
        if (!sshx::IsEof(err)) return self->Fail(false);
        boost::system::error_code ec;
        self->sock.shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return self->Fail(true);
        self->channelEnded = true;
        if (self->channelGone && self->ended == 0) self->CloseSocket();
        return self->Ended();
      }
      self->out = std::move(data);
      asio::async_write(self->sock, asio::buffer(*self->out),
                        [self](boost::system::error_code ec, std::size_t n) {
                          self->out.reset();
                          if (self->failed) return self->Stopped();
                          if (ec) return self->Fail(true);
                          self->carried.received += static_cast<std::int64_t>(n);
                          self->ReadChannel();
                        });
    });
  }

  // A direction reached its end and passed it on.
  void Ended() {
    if (++ended == 2) {
      ch->Close();
      boost::system::error_code ec;
      sock.close(ec);
    }
    Stopped();
  }

  // A read or write failed (on the socket when socketFailed): the failed
  // side is closed, the other reset; the other direction's pending
  // operation fails and stops.
  void Fail(bool socketFailed) {
    failed = true;
    boost::system::error_code ec;
    if (!socketFailed) {
      // A reset: a zero linger makes the close send RST instead of FIN.
      sock.set_option(asio::socket_base::linger(true, 0), ec);
    }
    sock.close(ec);
    ch->Close();
    Stopped();
  }

  void Stopped() {
    if (--running > 0) return;
    if (auto d = std::move(done)) d(carried);
  }
};

zerr::Error DialError(const std::string& target, const std::string& cause) {
  return zerr::Error::Msg("dial tcp " + target + ": " + cause);
}

// A dial under way: its resolver and socket, on the executor.
struct Dialing {
  explicit Dialing(const asio::any_io_executor& ex) : resolver(ex), sock(ex) {}
  tcp::resolver resolver;
  tcp::socket sock;
  // Set by Abandon: a resolve that had already finished when it came (its
  // answer queued, beyond cancel's reach) starts no connect.
  std::atomic<bool> abandoned{false};
  // Gives up: the pending resolve or connect fails.
  void Abandon() {
    abandoned = true;
    resolver.cancel();
    boost::system::error_code ec;
    sock.close(ec);
  }
};

// Connects by TCP to target with d; done gets the socket or
// "dial tcp <target>: <cause>" as DialTCP words it.
void Dial(std::shared_ptr<Dialing> d, const std::string& target,
          std::function<void(zerr::Result<tcp::socket>)> done) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) {
    asio::post(d->sock.get_executor(), [done = std::move(done), e = DialError(target, "missing port in address")] {
      done(zerr::Fail(e));
    });
    return;
  }
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  d->resolver.async_resolve(
      host, port,
      [d, target, done = std::move(done)](boost::system::error_code ec, tcp::resolver::results_type res) mutable {
        if (ec) return done(zerr::Fail(DialError(target, ec.message())));
        if (d->abandoned) return done(zerr::Fail(DialError(target, "operation canceled")));
        asio::async_connect(d->sock, res,
                            [d, target, done = std::move(done)](boost::system::error_code cec, const tcp::endpoint&) {
                              if (cec)
                                return done(zerr::Fail(DialError(target, "connect: " + zerr::ErrnoText(cec.value()))));
                              boost::system::error_code ignored;
                              d->sock.set_option(tcp::no_delay(true), ignored);
                              done(std::move(d->sock));
                            });
      });
}

}  // namespace

void Splice(asio::any_io_executor ex, tcp::socket sock, std::shared_ptr<sshx::Channel> ch,
            std::function<void(Carried)> done) {
  auto s = std::make_shared<Splicer>(std::move(sock), std::move(ch), std::move(done));
  asio::dispatch(ex, [s] { s->Start(); });
}

void ServeChannel(Logger log, ConnStats& stats, asio::any_io_executor ex, std::shared_ptr<sshx::Channel> ch,
                  std::string target, std::function<void()> done) {
  ch->Accept();
  // A channel that goes while its target is still being reached (a
  // connect that may take minutes to fail) takes the dial with it.
  auto d = std::make_shared<Dialing>(ex);
  ch->OnGone([d](zerr::Error) { d->Abandon(); });
  Dial(d, target, [log, &stats, ex, ch, done = std::move(done)](zerr::Result<tcp::socket> sock) mutable {
    if (!sock) {
      log.Debugf("Remote failed ({})", sock.error().text());
      ch->Close();
      if (done) done();
      return;
    }
    stats.Open();
    log.Debugf("{}: Open", stats.String());
    Splice(ex, std::move(*sock), std::move(ch), [log, &stats, done = std::move(done)](Carried c) {
      stats.Close();
      log.Debugf("{}: Close (sent {} received {})", stats.String(), HumanBytes(static_cast<std::uint64_t>(c.sent)),
                 HumanBytes(static_cast<std::uint64_t>(c.received)));
      if (done) done();
    });
  });
}

void OpenAndSplice(Logger log, const std::shared_ptr<sshx::Conn>& conn, int fd, std::string target,
                   std::function<void()> done) {
  auto ex = conn->Executor();
  // The descriptor is closed with the callback when that never runs (its
  // executor went first).
  auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
  conn->OpenChannel(std::move(target), [log, ex, owned, done = std::move(done)](
                                           zerr::Result<std::shared_ptr<sshx::Channel>> ch) mutable {
    tcp::socket sock(ex);
    boost::system::error_code ec;
    const int accepted = std::exchange(*owned, -1);
    sock.assign(tcp::v4(), accepted, ec);
    if (ec) ::close(accepted);
    if (!ch || ec) {
      if (ch) (*ch)->Close();
      log.Infof("Stream error: {}", ch ? ec.message() : ch.error().text());
      if (done) done();
      return;
    }
    sock.set_option(tcp::no_delay(true), ec);
    Splice(ex, std::move(sock), std::move(*ch), [log, done = std::move(done)](Carried c) {
      log.Debugf("Close (sent {} received {})", HumanBytes(static_cast<std::uint64_t>(c.sent)),
                 HumanBytes(static_cast<std::uint64_t>(c.received)));
      if (done) done();
    });
  });
}

}  // namespace share
