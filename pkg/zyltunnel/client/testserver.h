// A tunnel server for the client's tests, built from the SSH layer and the
// shared tunnel parts: plain websockets on 127.0.0.1, any SSH login, the
// "config" request recorded and answered (reverse listeners opened for the
// session), channels served by dialling their target or by the SOCKS5
// server. Its sessions can be dropped as a dying server would drop them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/zerr/error.h"
#include "pkg/zyltunnel/share/remote.h"
#include "pkg/zyltunnel/share/stream.h"

namespace client::testing {

class TestServer {
 public:
  explicit TestServer(int port = 0);
  // Over TLS with this certificate and key (PEM files), the websocket at "/tunnel".
  TestServer(std::string certFile, std::string keyFile);
  ~TestServer();
  int port() const { return port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  // The reply data to every "config" request (empty: accept).
  void SetRefusal(std::string reason);
  // Pings are counted but never answered (a server that went quiet).
  void SetSilent(bool silent);

  // Closes the listener and drops every session without a goodbye; the
  // port stays reserved (dials to it are refused) until Restart.
  void Stop();
  // Listens again on the same port.
  void Restart();

  std::vector<share::Config> Configs() const;
  std::vector<std::string> HostHeaders() const;
  std::vector<std::string> Targets() const;  // request targets of the upgrades
  int Sessions() const;
  int Pings() const;  // "ping" requests answered
  // Opens a channel to target on the newest session.
  zerr::Result<std::shared_ptr<share::Stream>> OpenFromServer(const std::string& target);

  struct Impl;

 private:
  void Listen();
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
  int held_ = -1;  // the port while stopped
  std::string fingerprint_;
};

}  // namespace client::testing
