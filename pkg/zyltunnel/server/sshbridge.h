// The server's SSH channels seen as the shared package's blocking streams.
//
// sshx runs a connection and its channels on the connection's strand with
// callbacks that must not block; the tunnel's copying (Pipe, TCPProxy, the
// SOCKS5 server) runs on threads of its own and blocks. ChannelStream sits
// between the two: each Read or Write posts one operation to the channel
// and waits for its callback, so a thread never blocks the strand.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/sshx/conn.h"
#include "pkg/zyltunnel/share/stream.h"
#include "pkg/zyltunnel/share/tunnel.h"

namespace server {

// A channel, accepted or opened, as a share::Stream. Thread side only: one
// reader and one writer at a time, Close from anywhere.
class ChannelStream final : public share::Stream {
 public:
  explicit ChannelStream(std::shared_ptr<sshx::Channel> ch) : ch_(std::move(ch)) {}
  ~ChannelStream() override;
  zerr::Result<std::size_t> Read(char* buf, std::size_t n) override;
  zerr::Error Write(std::string_view data) override;
  zerr::Error Close() override;

 private:
  std::shared_ptr<sshx::Channel> ch_;
  std::mutex readMu_;
  std::string rest_;        // the unread end of the last data handed over
  std::size_t restAt_ = 0;
  bool eof_ = false;
  std::mutex closeMu_;
  bool closed_ = false;
};

// An incoming channel not yet answered.
class IncomingChannel final : public share::NewChannel {
 public:
  explicit IncomingChannel(std::shared_ptr<sshx::Channel> ch) : ch_(std::move(ch)) {}
  std::string ExtraData() const override { return ch_->target(); }
  zerr::Result<std::shared_ptr<share::Stream>> Accept() override;
  zerr::Error Reject(std::uint32_t reason, std::string_view message) override;

 private:
  std::shared_ptr<sshx::Channel> ch_;
};

// Opens channels on a connection for the reverse listeners; waits for the
// peer's answer. A connection that has ended fails the open.
class ConnOpener final : public share::ChannelOpener {
 public:
  explicit ConnOpener(std::weak_ptr<sshx::Conn> conn) : conn_(std::move(conn)) {}
  zerr::Result<std::shared_ptr<share::Stream>> OpenChannel(std::string_view type, std::string_view data) override;

 private:
  std::weak_ptr<sshx::Conn> conn_;
};

}  // namespace server
