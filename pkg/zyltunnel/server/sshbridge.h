// The server's SSH channels seen as the shared package's blocking streams.
//
// sshx runs a connection and its channels on the connection's strand with
// callbacks that must not block; the copying that is not spliced on the
// strand (Pipe for SOCKS channels and openers that are no SSH connection,
// the SOCKS5 server) runs on threads of its own and blocks. ChannelStream sits
// between the two: each Read or Write posts one operation to the channel
// and waits for its callback, so a thread never blocks the strand.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/sshx/conn.h"
#include "pkg/zyltunnel/share/sshstream.h"
#include "pkg/zyltunnel/share/stream.h"
#include "pkg/zyltunnel/share/tunnel.h"

namespace server {

using share::ChannelStream;
using share::IncomingChannel;

// Opens channels on a connection for the reverse listeners; waits for the
// peer's answer. A connection that has ended fails the open.
class ConnOpener final : public share::ChannelOpener {
 public:
  // hold is kept as long as the opener (a channel's place under a cap).
  explicit ConnOpener(std::weak_ptr<sshx::Conn> conn, std::shared_ptr<void> hold = nullptr)
      : conn_(std::move(conn)), hold_(std::move(hold)) {}
  zerr::Result<std::shared_ptr<share::Stream>> OpenChannel(std::string_view type, std::string_view data) override;
  std::shared_ptr<sshx::Conn> Ssh() const override { return conn_.lock(); }

 private:
  std::weak_ptr<sshx::Conn> conn_;
  std::shared_ptr<void> hold_;
};

}  // namespace server
