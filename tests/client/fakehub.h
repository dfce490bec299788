// A stand-in for the server's routes that a client dials, for tests of the
// client's side of the session: "/ws" answers every handshake frame with a
// scripted reply and then reads frames until the client goes; "/tunnel"
// accepts the tunnel sub-protocol and holds the connection. TLS on
// 127.0.0.1, port chosen at run time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/tls.h"

namespace clienttest {

class FakeHub {
 public:
  explicit FakeHub(const testsupport::TestPki& pki);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::uint16_t port() const;
  // The answer to the next handshake frames: "yes", "no", "mismatch", or a
  // whole frame when it starts with '{'.
  void SetReply(const std::string& reply);
  // Closes "/tunnel" requests instead of upgrading them.
  void SetRefuseTunnels(bool refuse);

  struct Seen {
    std::vector<std::string> handshakes;  // frames read before admission
    std::vector<std::string> frames;      // frames read on "/ws" after admission
    int admitted = 0;                     // "/ws" sessions answered "yes"
    int tunnels = 0;                      // "/tunnel" upgrades with the sub-protocol
    int tunnelRefused = 0;                // "/tunnel" requests without it
    std::vector<int> closeCodes;          // codes of close frames received on "/ws"
    std::vector<std::string> origins;     // Origin headers of the upgrades
    std::vector<std::string> extensions;  // Sec-WebSocket-Extensions offered
    std::vector<std::string> protocols;   // Sec-WebSocket-Protocol offered
    int open = 0;                         // connections currently open
  };
  Seen Snapshot() const;

  // Drops every connection (as a network failure would).
  void DropAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace clienttest
