// SSH channels seen as the tunnel's blocking streams.
//
// sshx runs a connection and its channels on the connection's strand with
// callbacks that must not block; the copying that is not spliced on the
// strand (Pipe for SOCKS channels and openers that are no SSH connection,
// the SOCKS5 server) runs on threads of its own and blocks. ChannelStream
// and IncomingChannel sit between the two, for the server and the client
// alike: each call posts one operation to the channel and waits for its
// callback, so it must never be called from an io_context thread, and a
// thread never blocks the strand.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/sshx/conn.h"
#include "pkg/zyltunnel/share/stream.h"
#include "pkg/zyltunnel/share/tunnel.h"

namespace share {

// A channel, accepted or opened, as a Stream. Thread side only: one
// reader and one writer at a time, Close from anywhere.
class ChannelStream final : public Stream {
 public:
  explicit ChannelStream(std::shared_ptr<sshx::Channel> ch) : ch_(std::move(ch)) {}
  ~ChannelStream() override;
  zerr::Result<std::size_t> Read(char* buf, std::size_t n) override;
  zerr::Error Write(std::string_view data) override;
  zerr::Error Close() override;
  // Sends EOF after what was written; reading goes on.
  zerr::Error CloseWrite() override;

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
class IncomingChannel final : public NewChannel {
 public:
  explicit IncomingChannel(std::shared_ptr<sshx::Channel> ch) : ch_(std::move(ch)) {}
  std::string ExtraData() const override { return ch_->target(); }
  zerr::Result<std::shared_ptr<Stream>> Accept() override;
  zerr::Error Reject(std::uint32_t reason, std::string_view message) override;

 private:
  std::shared_ptr<sshx::Channel> ch_;
};

}  // namespace share
