#include "pkg/zyltunnel/server/sshbridge.h"

#include <algorithm>
#include <cstring>
#include <future>

namespace server {

zerr::Result<std::shared_ptr<share::Stream>> ConnOpener::OpenChannel(std::string_view, std::string_view data) {
  auto conn = conn_.lock();
  if (!conn) return zerr::Fail(zerr::Error::Msg("ssh: disconnected"));
  std::promise<zerr::Result<std::shared_ptr<sshx::Channel>>> done;
  auto fut = done.get_future();
  conn->OpenChannel(std::string(data), [&](zerr::Result<std::shared_ptr<sshx::Channel>> r) { done.set_value(std::move(r)); });
  conn.reset();
  auto r = fut.get();
  if (!r) return zerr::Fail(r.error());
  return std::shared_ptr<share::Stream>(std::make_shared<ChannelStream>(std::move(*r)));
}

}  // namespace server
