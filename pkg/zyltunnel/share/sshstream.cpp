#include "pkg/zyltunnel/share/sshstream.h"

#include <algorithm>
#include <cstring>
#include <future>

namespace share {

ChannelStream::~ChannelStream() { (void)Close(); }  // on the way out

zerr::Result<std::size_t> ChannelStream::Read(char* buf, std::size_t n) {
  std::lock_guard l(readMu_);
  if (n == 0) return std::size_t{0};
  if (restAt_ < rest_.size()) {
    std::size_t take = std::min(n, rest_.size() - restAt_);
    std::memcpy(buf, rest_.data() + restAt_, take);
    restAt_ += take;
    return take;
  }
  if (eof_) return std::size_t{0};
  std::promise<zerr::Result<std::size_t>> done;
  auto fut = done.get_future();
  // The view is valid only inside the callback: what does not fit the
  // caller's buffer is kept for the next reads.
  ch_->Read([&](zerr::Error err, std::string_view v) {
    if (err) {
      done.set_value(zerr::Fail(std::move(err)));
      return;
    }
    std::size_t take = std::min(n, v.size());
    std::memcpy(buf, v.data(), take);
    rest_.assign(v.substr(take));
    restAt_ = 0;
    done.set_value(take);
  });
  auto r = fut.get();
  if (!r) {
    eof_ = true;
    if (sshx::IsEof(r.error())) return std::size_t{0};
  }
  return r;
}

zerr::Error ChannelStream::Write(std::string_view data) {
  if (data.empty()) return {};
  std::promise<zerr::Error> done;
  auto fut = done.get_future();
  ch_->Write(data, [&](zerr::Error err) { done.set_value(std::move(err)); });
  return fut.get();
}

zerr::Error ChannelStream::Close() {
  {
    std::lock_guard l(closeMu_);
    if (closed_) return {};
    closed_ = true;
  }
  ch_->Close();
  return {};
}

zerr::Error ChannelStream::CloseWrite() {
  {
    std::lock_guard l(closeMu_);
    if (closed_) return zerr::Error::Closed();
  }
  ch_->CloseWrite();
  return {};
}

zerr::Result<std::shared_ptr<Stream>> IncomingChannel::Accept() {
  ch_->Accept();
  return std::shared_ptr<Stream>(std::make_shared<ChannelStream>(ch_));
}

zerr::Error IncomingChannel::Reject(std::uint32_t reason, std::string_view message) {
  ch_->Reject(reason, std::string(message));
  return {};
}

}  // namespace share
