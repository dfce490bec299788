#include "tests/support/peers.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace testsupport {

Peer::Peer(std::string url, std::string caFile, std::shared_ptr<birpc::Registry> reg, birpc::EndpointOptions opts)
    : registry(std::move(reg)), url_(std::move(url)), ca_(std::move(caFile)) {
  work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      ioc_.get_executor());
  io_ = std::thread([this] { ioc_.run(); });
  ep = birpc::Endpoint::New(nullptr, registry, opts);
  dialAndServe();
}

void Peer::dialAndServe() {
  wetsock::DialOptions o;
  o.caFile = ca_;
  o.timeout = std::chrono::seconds(10);
  auto conn = wetsock::Dial(ioc_, url_, o);
  if (!conn) {
    ADD_FAILURE() << "dial " << url_ << ": " << conn.error().text();
    return;
  }
  wetsock::ReRegisterCodec(*conn, *ep);
  serves_.emplace_back([e = ep] { (void)e->Serve(); });
  WaitFor([&] { return ep->Serving(); });
}

void Peer::Reconnect() {
  WaitFor([&] { return !ep->Serving(); });
  wetsock::ResetCodec(*ep);
  dialAndServe();
}

Peer::~Peer() {
  wetsock::ResetCodec(*ep);
  for (auto& t : serves_) t.join();
  work_.reset();
  ioc_.stop();
  if (io_.joinable()) io_.join();
}

PeerPair::PeerPair(std::shared_ptr<birpc::Registry> onpremReg, std::shared_ptr<birpc::Registry> cloudReg,
                   birpc::EndpointOptions opts, bool onpremProxy) {
  dir = MakeTempDir("zylpeers");
  pki = MakeTestPki(dir);
  relay = std::make_unique<Relay>(pki);
  std::string onpremUrl = relay->Url("onprem");
  if (onpremProxy) {
    proxy = std::make_unique<CutProxy>(relay->port());
    onpremUrl = "wss://127.0.0.1:" + std::to_string(proxy->port()) + "/onprem";
  }
  onprem = std::make_unique<Peer>(onpremUrl, pki.caFile, std::move(onpremReg), opts);
  cloud = std::make_unique<Peer>(relay->Url("cloud"), pki.caFile, std::move(cloudReg), opts);
  // Both sessions must be registered at the relay before messages can flow.
  WaitFor([&] { return relay->Sessions() >= 2; });
}

PeerPair::~PeerPair() {
  onprem.reset();
  cloud.reset();
  proxy.reset();
  relay.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void PeerPair::DropAndReconnect() {
  relay->DropAll();
  WaitFor([&] { return relay->Sessions() == 0; });
  onprem->Reconnect();
  cloud->Reconnect();
  WaitFor([&] { return relay->Sessions() >= 2; });
}

}  // namespace testsupport

namespace testsupport {

void PeerPair::DropAndReconnectOnprem() {
  relay->DropSide("onprem");
  WaitFor([&] { return relay->Sessions() == 1; });
  onprem->Reconnect();
  WaitFor([&] { return relay->Sessions() >= 2; });
}

}  // namespace testsupport
