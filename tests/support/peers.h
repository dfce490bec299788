// Two RPC endpoints joined through the test relay over real TLS websockets:
// an on-prem peer and a cloud-side peer, each with its own registry and a
// thread running Serve (redialled on demand by Reconnect).
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/birpc/endpoint.h"
#include "pkg/birpc/wetsock/codec.h"
#include "tests/support/cutproxy.h"
#include "tests/support/relay.h"
#include "tests/support/tls.h"
#include "tests/support/wait.h"

namespace testsupport {

class Peer {
 public:
  Peer(std::string url, std::string caFile, std::shared_ptr<birpc::Registry> reg, birpc::EndpointOptions opts);
  ~Peer();
  std::shared_ptr<birpc::Endpoint> ep;
  std::shared_ptr<birpc::Registry> registry;
  // Dials again and starts a new Serve run; an earlier run may still be
  // finishing its request tasks.
  void Reconnect();

 private:
  void dialAndServe();
  std::string url_, ca_;
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread io_;
  std::vector<std::thread> serves_;
};

class PeerPair {
 public:
  // onpremProxy: the on-prem peer reaches the relay through a CutProxy.
  explicit PeerPair(std::shared_ptr<birpc::Registry> onpremReg, std::shared_ptr<birpc::Registry> cloudReg,
                    birpc::EndpointOptions opts = {}, bool onpremProxy = false);
  ~PeerPair();
  std::string dir;
  TestPki pki;
  std::unique_ptr<Relay> relay;
  std::unique_ptr<CutProxy> proxy;  // with onpremProxy only
  std::unique_ptr<Peer> onprem;
  std::unique_ptr<Peer> cloud;
  // Drops both connections at the relay and redials both peers.
  void DropAndReconnect();
  // Drops the on-prem peer's connection only and redials it; the cloud
  // peer keeps its session (and so its session id at the relay).
  void DropAndReconnectOnprem();
};

}  // namespace testsupport
