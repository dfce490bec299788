// Test pieces around the session hub: an in-process hub on a TLS listener,
// the real zyld in its data role, raw websocket clients that write the
// handshake frames themselves, and RPC endpoints admitted through the hub.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/zflow/ws_hub.h"
#include "pkg/birpc/endpoint.h"
#include "pkg/birpc/wetsock/conn.h"
#include "pkg/httpx/server.h"
#include "tests/support/tls.h"
#include "tests/support/zyld.h"

namespace hubtest {

// The spin setting of this process's network threads as an environment
// entry for the processes it starts (empty when unset), so A/B runs set it
// once for all of them.
std::vector<std::string> SpinEnv();

// One io_context thread for the client side of a test.
class ClientIo {
 public:
  ClientIo();
  ~ClientIo();
  boost::asio::io_context& ioc() { return ioc_; }

 private:
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread th_;
};

// The hub mounted at "/ws" of an httpx TLS server on 127.0.0.1.
class InProcessHub {
 public:
  explicit InProcessHub(zflow::HubOptions opts);
  ~InProcessHub();
  std::string Url() const;  // wss://127.0.0.1:<port>/ws
  zflow::Hub& hub() { return *hub_; }
  std::string dir;
  testsupport::TestPki pki;

 private:
  std::unique_ptr<httpx::Server> server_;
  std::shared_ptr<zflow::Hub> hub_;
};

// How to start zyld: the binary (empty: the one built with the tests), the
// arguments after the data role's own, more environment, and files
// (name relative to its working directory, content) written before it
// starts.
struct ZyldOptions {
  std::string bin;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::pair<std::string, std::string>> files;
};

// The real zyld (data role, TLS) in a directory of its own, on the port it
// reports (the shared launcher); stopped with SIGTERM.
class Zyld {
 public:
  explicit Zyld(std::vector<std::string> extraArgs = {}, std::vector<std::string> extraEnv = {});
  explicit Zyld(ZyldOptions o);
  ~Zyld();
  std::string Url() const { return "wss://127.0.0.1:" + std::to_string(port) + "/ws"; }
  int port = 0;
  std::string dir;
  std::string caFile;
  // zyld's standard output (the process bridge's lines) and standard error
  // (its log) so far, and both together.
  std::string Out() const;
  std::string Err() const;
  std::string Log() const;
  pid_t Pid() const { return proc_ ? proc_->pid() : -1; }

 private:
  std::unique_ptr<testsupport::Zyld> proc_;
};

// A websocket client that speaks raw frames.
class Raw {
 public:
  Raw(boost::asio::io_context& ioc, const std::string& url, const std::string& caFile);
  bool ok() const { return conn_ != nullptr; }
  // Sends one text frame.
  zerr::Error Send(std::string_view frame);
  // The next frame, or "ERR:" and the failure.
  std::string Read();
  // Sends a handshake frame and returns the answer frame.
  std::string Handshake(std::string_view frame);
  std::shared_ptr<wetsock::Conn> conn() const { return conn_; }

 private:
  std::shared_ptr<wetsock::Conn> conn_;
};

// The handshake frame of a client.
std::string AuthFrame(bool onprem, const std::string& pair, bool vpn = false, const std::string& token = "",
                      const std::string& type = "auth");

// An RPC endpoint whose connection was admitted by the hub.
class HubPeer {
 public:
  HubPeer(const std::string& url, const std::string& caFile, std::shared_ptr<birpc::Registry> reg, bool onprem,
          const std::string& pair);
  ~HubPeer();
  std::shared_ptr<birpc::Endpoint> ep;

 private:
  ClientIo io_;
  std::thread serve_;
};

}  // namespace hubtest
