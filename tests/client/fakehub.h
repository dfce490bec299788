// A stand-in for the server's routes that a client dials, for tests of the
// client's side of the session: "/ws" answers every handshake frame with a
// scripted reply and then reads frames until the client goes; "/tunnel"
// accepts the tunnel sub-protocol and holds the connection. TLS on
// 127.0.0.1, port chosen at run time.
#pragma once

#include <cstddef>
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

  // A hub that stops reading "/ws": from the start (the websocket is
  // accepted and then nothing is read, so the handshake is never answered)
  // or right after admission, once the frames given are written to the
  // client. Applies to the "/ws" sessions that start after the call.
  enum class Deaf { No, FromStart, AfterAdmission };
  void SetDeaf(Deaf d, std::vector<std::string> then = {});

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
    int deaf = 0;                         // "/ws" sessions that stopped reading
    std::size_t unread = 0;               // bytes the deaf sessions left unread
  };
  Seen Snapshot() const;

  // Serves "/tunnel" sessions as a tunnel server instead of holding them:
  // any SSH login, every "config" request accepted (its JSON recorded),
  // every channel dialled to its target.
  void ServeTunnels(bool on);
  std::vector<std::string> TunnelConfigs() const;

  // Drops every connection (as a network failure would).
  void DropAll();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace clienttest
