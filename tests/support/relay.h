// A small relay for tests, standing in for the session hub: it accepts TLS
// websockets on 127.0.0.1 (a port chosen at run time), gives each session an
// id from 1, and relays every message to the session named by its `dst`, or
// for 0 to a session of the other side (sides come from the URL path:
// "/onprem" or "/cloud"), never back to the sender, with `dst` rewritten to
// the sender's id.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/tls.h"

namespace testsupport {

class Relay {
 public:
  explicit Relay(const TestPki& pki);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t port() const;
  std::string Url(const std::string& side) const;  // wss://127.0.0.1:<port>/<side>
  // Drops every session's TCP connection (as a network failure would).
  void DropAll();
  // Drops only the sessions of one side ("onprem" or "cloud").
  void DropSide(const std::string& side);
  std::uint64_t Relayed() const;
  // Sessions currently registered.
  std::size_t Sessions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
