// The session hub behind "/ws": admits the on-prem and cloud-side client
// sessions by a handshake on their first frames, then relays every RPC
// envelope to exactly one other session.
//
// Tasks: one relay task for the process (its own thread) owns the session
// tables; each session has a reader, a writer and a watchdog on its
// connection's strand. Readers decode and validate each envelope (args and
// result stay raw JSON text), so the relay only routes: it looks up the
// target, rewrites dst to the sender's id and queues the envelope on the
// target's send queue, which the target's writer encodes and writes as one
// frame. args and result are neither copied nor encoded again: they stay
// in the buffer the frame was read into, which travels with the envelope,
// and the writer sends them from there after the encoded head.
//
// Back-pressure: the relay never waits on one session. When a target's send
// queue (256) is full, the relay keeps the envelope in that target's overflow
// list and pauses the sending session's reader until the target's writer has
// made room; the sender's connection then backs up in TCP, as a direct
// connection between the two peers would. Sessions that send to other
// targets keep flowing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/httpx/http.h"
#include "pkg/httpx/router.h"

namespace zflow {

struct HubOptions {
  // The server's pairing string; in global mode every session must bring it.
  std::string pair;
  // Global-cache mode: admission by the pairing string alone.
  bool global = false;
  // Checks the access token of an on-prem session outside VPN mode (may
  // block; it runs off the network threads). Unset: every token fails.
  std::function<bool(const std::string& token)> validateToken;

  // Handshake limits: the largest handshake frame, the number of handshake
  // frames a connection may send, and the time it has to be admitted.
  std::uint64_t handshakeFrameMax = 64u << 10;
  int handshakeAttempts = 8;
  std::chrono::seconds handshakeTime{120};
  // The largest envelope an admitted session may send (what the endpoints
  // themselves read).
  std::uint64_t frameMax = 512ull << 20;

  std::chrono::seconds readTimeout{2700};   // no frame and no pong for this long ends a session
  std::chrono::seconds writeTimeout{1800};  // a frame that cannot be written within this ends it
  std::chrono::seconds pingPeriod{2430};
  std::chrono::seconds watchTick{15};  // how often the deadlines are checked

  std::size_t sendQueue = 256;    // per session, relay to writer
  std::size_t broadcast = 4096;   // all readers to the relay
};

class Hub {
 public:
  // Starts the relay task.
  explicit Hub(HubOptions opts);
  // Close().
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The "/ws" handler: upgrades the request and starts the session's tasks.
  void serveWs(httpx::ResponseWriter& w, httpx::Request& r);
  httpx::Handler Handler();

  // Ends every session and the relay task and waits (bounded) until the
  // sessions are gone. The HTTP server that carries the sessions must still
  // run. Later upgrades are refused with 503.
  void Close();

  // Sessions registered with the relay now.
  std::size_t Registered() const;
  // Envelopes held back for targets whose send queue is full.
  std::size_t Parked() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Makes the process's hub and mounts its handler at "/ws" on root.
std::shared_ptr<Hub> MountHub(httpx::Router& root, HubOptions opts);

// Process-wide traffic counters by side (false: off-prem, which also counts
// sessions not admitted yet): bytes of data frames read from sessions, and
// bytes written to them.
std::uint64_t ReadSize(bool onprem);
std::uint64_t WriteSize(bool onprem);

}  // namespace zflow
