#include "pkg/zyltunnel/client/glue.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <future>
#include <thread>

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
  if (t->reader_.Start([p = t.get()] { p->ReadLoop(); }) || t->writer_.Start([p = t.get()] { p->WriteLoop(); }))
    t->Close();
  return t;
}

MessageTransport::~MessageTransport() {
  // Normally shut down by the owner already; what SSH still asked for goes
  // with the transport.
  Close();
  reader_.Join();
  writer_.Join();
}

void MessageTransport::Shutdown() {
  Close();
  reader_.Join();
  writer_.Join();
  // What SSH asked for and no thread will serve any more fails; holding it
  // would keep the connection, which holds this transport, alive for good.
  ReadDone read;
  WriteDone write;
  {
    std::lock_guard l(mu_);
    ended_ = true;
    read = std::move(read_);
    write = std::move(write_);
    read_ = nullptr;
    write_ = nullptr;
  }
  if (read) asio::post(strand_, [done = std::move(read)] { done(asio::error::eof, {}); });
  if (write) asio::post(strand_, [done = std::move(write)] { done(asio::error::operation_aborted); });
}

void MessageTransport::AsyncRead(ReadDone done) {
  std::unique_lock l(mu_);
  // SSH is done with the message it had: the next one read ahead, if any.
  if (!ahead_.empty()) {
    held_ = std::move(ahead_.front());
    ahead_.pop_front();
    cv_.notify_all();
    l.unlock();
    asio::post(strand_, [done = std::move(done), v = std::string_view(held_)] { done({}, v); });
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
  std::unique_lock l(mu_);
  if (ended_) {
    l.unlock();
    asio::post(strand_, [done = std::move(done)] { done(asio::error::operation_aborted); });
    return;
  }
  writeData_ = data;
  write_ = std::move(done);
  cv_.notify_all();
}

void MessageTransport::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  ws_->CloseNow();
}

void MessageTransport::ReadLoop() {
  for (;;) {
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return ahead_.size() < kReadAhead || closed_; });
      if (closed_) {
        readEnd_ = true;
        if (read_) asio::post(strand_, [done = std::move(read_)] { done(asio::error::eof, {}); });
        read_ = nullptr;
        return;
      }
    }
    std::string_view view;
    bool binary = true;
    zerr::Error err;
    do {
      err = ws_->ReadView(view, &binary);
      if (!err && !binary) share::StdLog("<WARNING> non-binary msg");
    } while (!err && view.empty());
    std::lock_guard l(mu_);
    if (err) {
      // Whatever comes after the end: the write side learns it from Close.
      readEnd_ = true;
      if (read_) asio::post(strand_, [done = std::move(read_)] { done(asio::error::eof, {}); });
      read_ = nullptr;
      return;
    }
    if (read_) {
      // SSH waits: this message goes to it at once.
      held_.assign(view);
      asio::post(strand_, [done = std::move(read_), v = std::string_view(held_)] { done({}, v); });
      read_ = nullptr;
    } else {
      ahead_.emplace_back(view);
    }
  }
}

void MessageTransport::WriteLoop() {
  for (;;) {
    WriteDone done;
    std::string_view data;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return write_ || closed_; });
      if (!write_) return;
      done = std::move(write_);
      write_ = nullptr;
      data = writeData_;
      if (closed_) {
        asio::post(strand_, [done = std::move(done)] { done(asio::error::operation_aborted); });
        return;
      }
    }
    auto err = ws_->WriteBinary(data);
    boost::system::error_code ec;
    if (err) ec = asio::error::connection_reset;
    asio::post(strand_, [done = std::move(done), ec] { done(ec); });
    if (err) return;
  }
}

}  // namespace client
