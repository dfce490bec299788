#include "pkg/birpc/wetsock/codec.h"

#include <optional>

namespace wetsock {

namespace {
zerr::Error ClosedErr() { return zerr::Error::Transport("Connection closed \n"); }
}  // namespace

codec::~codec() = default;

std::shared_ptr<Conn> codec::WS() const {
  std::lock_guard lk(mu_);
  return ws_;
}

zerr::Error codec::Close() {
  std::shared_ptr<Conn> ws;
  {
    std::lock_guard lk(mu_);
    ws = std::move(ws_);
    ws_.reset();
  }
  if (ws) ws->CloseNow();
  return {};
}

zerr::Error codec::ReadMessage(birpc::Message& m) {
  auto ws = WS();
  if (!ws) return ClosedErr();
  std::string_view frame;
  if (auto err = ws->ReadView(frame)) return WS() ? err : ClosedErr();
  return birpc::DecodeMessage(frame, m);
}

zerr::Error codec::ReadMessageTaking(birpc::Message& m, const std::function<bool(birpc::Message&)>& take) {
  auto ws = WS();
  if (!ws) return ClosedErr();
  // A message decoded for take and declined is kept, not decoded again.
  std::optional<birpc::Message> declined;
  auto offer = [&](std::string_view frame) {
    if (frame.size() > kTakeMax) return false;
    birpc::Message cand;
    if (birpc::DecodeMessage(frame, cand)) return false;  // the reading thread reports it
    if (take(cand)) return true;
    declined = std::move(cand);
    return false;
  };
  std::string_view frame;
  if (auto err = ws->ReadViewTaking(frame, offer)) return WS() ? err : ClosedErr();
  if (declined) {
    m = std::move(*declined);
    return {};
  }
  return birpc::DecodeMessage(frame, m);
}

zerr::Error codec::WriteMessage(birpc::Message& m) {
  auto ws = WS();
  if (!ws) return ClosedErr();
  if (m.Type.empty()) m.Type = "rpc";
  auto enc = birpc::EncodeMessage(m);
  if (auto err = ws->Write({enc.head, enc.body, enc.tail})) return WS() ? err : ClosedErr();
  return {};
}

bool codec::WriteMessageAsync(birpc::Message& m, std::size_t backlog, std::function<void(zerr::Error)> done) {
  auto ws = WS();
  if (!ws || ws->Backlog() > backlog) return false;
  if (m.Type.empty()) m.Type = "rpc";
  auto enc = birpc::EncodeMessage(m);
  auto self = shared_from_this();
  return ws->WriteAsyncWithin({enc.head, enc.body, enc.tail}, false, backlog,
                              [self, done = std::move(done)](zerr::Error err) {
                                done(err && !self->WS() ? ClosedErr() : std::move(err));
                              });
}

std::shared_ptr<codec> NewCodec(std::shared_ptr<Conn> ws) { return std::make_shared<codec>(std::move(ws)); }

std::shared_ptr<birpc::Endpoint> NewEndpoint(std::shared_ptr<birpc::Registry> registry, std::shared_ptr<Conn> ws,
                                             birpc::EndpointOptions opts) {
  return birpc::Endpoint::New(NewCodec(std::move(ws)), std::move(registry), opts);
}

void ReRegisterCodec(std::shared_ptr<Conn> ws, birpc::Endpoint& ep) { ep.SetCodec(NewCodec(std::move(ws))); }

void ResetCodec(birpc::Endpoint& ep) {
  // Not under the endpoint's write lock: a write stuck on the connection
  // holds it, and closing the connection is what ends that write.
  (void)ep.CloseCodec();
  ep.SetCodec(nullptr);
}

}  // namespace wetsock
