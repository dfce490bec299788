#include "pkg/zyltunnel/client/glue.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <future>

#include "pkg/zyltunnel/share/logger.h"

namespace client {

namespace asio = boost::asio;

// ---- ConnOpener ------------------------------------------------------------------

zerr::Result<std::shared_ptr<share::Stream>> ConnOpener::OpenChannel(std::string_view, std::string_view data) {
  std::promise<zerr::Result<std::shared_ptr<sshx::Channel>>> p;
  auto f = p.get_future();
  conn_->OpenChannel(std::string(data), [&p](zerr::Result<std::shared_ptr<sshx::Channel>> r) { p.set_value(std::move(r)); });
  auto r = f.get();
  if (!r) return zerr::Fail(r.error());
  return std::shared_ptr<share::Stream>(std::make_shared<share::ChannelStream>(std::move(*r)));
}

ConnOpener::Answer ConnOpener::Request(std::string name, std::string data) {
  std::promise<Answer> p;
  auto f = p.get_future();
  conn_->Request(std::move(name), true, std::move(data), [&p](zerr::Error e, bool ok, std::string d) {
    p.set_value(Answer{std::move(e), ok, std::move(d)});
  });
  return f.get();
}


// ---- MessageTransport ----------------------------------------------------------------

std::shared_ptr<MessageTransport> MessageTransport::Make(std::shared_ptr<wetsock::Conn> ws,
                                                         asio::any_io_executor strand) {
  std::shared_ptr<MessageTransport> t(new MessageTransport(std::move(ws), std::move(strand)));
  t->StartReading();
  return t;
}

MessageTransport::~MessageTransport() = default;

void MessageTransport::StartReading() {
  std::weak_ptr<MessageTransport> w = weak_from_this();
  ws_->ReadEach(
      [w](std::string_view view, bool binary) {
        auto self = w.lock();
        return self && self->OnMessage(view, binary);
      },
      [w](zerr::Error err) {
        if (auto self = w.lock()) self->OnReadEnd(err);
      });
}

// On the websocket's strand: the message goes to SSH if it waits, else it
// is kept; with kReadAhead kept the reading pauses (false).
bool MessageTransport::OnMessage(std::string_view view, bool binary) {
  if (!binary) share::StdLog("<WARNING> non-binary msg");
  if (view.empty()) return true;
  std::lock_guard l(mu_);
  if (closed_) return false;
  if (read_) {
    // SSH waits: this message goes to it at once.
    held_.assign(view);
    asio::post(strand_, [done = std::move(read_), v = std::string_view(held_)] { done({}, v); });
    read_ = nullptr;
    return true;
  }
  ahead_.emplace_back(view);
  if (ahead_.size() < kReadAhead) return true;
  paused_ = true;
  return false;
}

// On the websocket's strand: the reading stopped. Without an error and
// while open, OnMessage paused it; anything else is the end.
void MessageTransport::OnReadEnd(const zerr::Error& err) {
  std::lock_guard l(mu_);
  if (!err && !closed_) return;
  readEnd_ = true;
  if (read_) asio::post(strand_, [done = std::move(read_)] { done(asio::error::eof, {}); });
  read_ = nullptr;
}

void MessageTransport::Shutdown() {
  Close();
  // What SSH asked for and the websocket will not serve any more fails;
  // holding it would keep the connection, which holds this transport,
  // alive for good.
  ReadDone read;
  {
    std::lock_guard l(mu_);
    ended_ = true;
    read = std::move(read_);
    read_ = nullptr;
  }
  if (read) asio::post(strand_, [done = std::move(read)] { done(asio::error::eof, {}); });
}

void MessageTransport::AsyncRead(ReadDone done) {
  std::unique_lock l(mu_);
  // SSH is done with the message it had: the next one read ahead, if any.
  if (!ahead_.empty()) {
    held_ = std::move(ahead_.front());
    ahead_.pop_front();
    const bool resume = paused_ && !closed_;
    paused_ = paused_ && !resume;
    l.unlock();
    asio::post(strand_, [done = std::move(done), v = std::string_view(held_)] { done({}, v); });
    if (resume) StartReading();
    return;
  }
  if (ended_ || readEnd_) {
    l.unlock();
    asio::post(strand_, [done = std::move(done)] { done(asio::error::eof, {}); });
    return;
  }
  read_ = std::move(done);
}

void MessageTransport::AsyncWrite(std::string_view data, WriteDone done) {
  {
    std::lock_guard l(mu_);
    if (ended_) {
      asio::post(strand_, [done = std::move(done)] { done(asio::error::operation_aborted); });
      return;
    }
  }
  // The websocket's writer takes a copy; its end comes back to SSH's strand.
  ws_->WriteAsync({data}, true, [strand = strand_, done = std::move(done)](zerr::Error err) mutable {
    boost::system::error_code ec;
    if (err) ec = asio::error::connection_reset;
    asio::post(strand, [done = std::move(done), ec] { done(ec); });
  });
}

void MessageTransport::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  ws_->CloseNow();
}

}  // namespace client
