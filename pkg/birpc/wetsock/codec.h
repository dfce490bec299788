// The websocket codec of the RPC endpoint: one text message per Message,
// holding its JSON and a line feed.
#pragma once

#include <memory>
#include <mutex>

#include "pkg/birpc/codec.h"
#include "pkg/birpc/endpoint.h"
#include "pkg/birpc/wetsock/conn.h"

namespace wetsock {

class codec final : public birpc::Codec, public std::enable_shared_from_this<codec> {
 public:
  explicit codec(std::shared_ptr<Conn> ws) : ws_(std::move(ws)) {}
  ~codec() override;

  zerr::Error Close() override;
  zerr::Error ReadMessage(birpc::Message& m) override;
  // Messages up to kTakeMax are offered to take on the connection's strand.
  zerr::Error ReadMessageTaking(birpc::Message& m, const std::function<bool(birpc::Message&)>& take) override;
  static constexpr std::size_t kTakeMax = 64 * 1024;
  zerr::Error WriteMessage(birpc::Message& m) override;
  bool WriteMessageAsync(birpc::Message& m, std::size_t backlog, std::function<void(zerr::Error)> done) override;

  // The connection, or null once closed.
  std::shared_ptr<Conn> WS() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Conn> ws_;
};

std::shared_ptr<codec> NewCodec(std::shared_ptr<Conn> ws);
// An endpoint over a new codec on ws.
std::shared_ptr<birpc::Endpoint> NewEndpoint(std::shared_ptr<birpc::Registry> registry, std::shared_ptr<Conn> ws,
                                             birpc::EndpointOptions opts = {});
// Puts a new codec on ws into the endpoint; the previous codec is not closed.
void ReRegisterCodec(std::shared_ptr<Conn> ws, birpc::Endpoint& ep);
// Closes the endpoint's codec (a write on its way fails at once) and
// empties its slot.
void ResetCodec(birpc::Endpoint& ep);

}  // namespace wetsock
