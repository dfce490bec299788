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
// Sessions sit under the text-frame layer (httpx::TakeOverText), so Beast
// checks no UTF-8; each reader checks every message it reads, text or
// binary, in one vector pass (birpc::IsUtf8), since all it relays goes on in
// text frames, and a message that is not UTF-8 ends the session. Args and
// result are not checked for UTF-8 again. A reader puts a frame of up to
// 64 KiB straight into the target's send queue when the relay holds nothing
// of the sender, the target is registered with its "yes" queued, its
// overflow list is empty and its queue takes the frame at once; every
// other frame, and every case that logs, goes through the relay task.
//
// Back-pressure: the relay never waits on one session. Each target has its
// own queue: the send queue (256) and behind it an overflow list. While a
// target's writer makes progress (its peer acknowledges bytes), an envelope that
// finds its send queue full waits in the overflow list and pauses the
// sending session's reader until the writer has made room; the sender's
// connection then backs up in TCP, as a direct connection between the two
// peers would. A target whose writer has made no progress for a while
// (stallRelease) no longer holds anybody back: envelopes for it still queue,
// up to a byte bound, and its senders keep reading. A target that has made
// no progress for writeStall, or overflows that bound while stalled, is
// closed and leaves through the ordinary unregister path. Progress is the
// bytes the peer acknowledged (TCP_INFO, wetsock/tcp_progress.h). One
// stalled target holds at most stalledQueueBytes plus one frame in its
// overflow list, plus its send queue; there is no hub-wide cap.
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

  // Handshake limits: the largest handshake frame, the number of
  // handshake frames a connection may send, and the time it has from its
  // upgrade to admission (pongs do not extend it). A connection that is not
  // admitted by then is closed and its place freed, so idle upgrades cannot
  // hold the places of the sessions. A client that logs in before its first
  // handshake frame and takes longer loses that connection and dials again.
  std::uint64_t handshakeFrameMax = 64u << 10;
  int handshakeAttempts = 8;
  std::chrono::milliseconds admitTimeout{10000};
  // Sessions at once, admitted or not; an upgrade beyond them is answered
  // 503.
  std::size_t maxSessions = 1024;
  // The largest envelope an admitted session may send (what the endpoints
  // themselves read).
  std::uint64_t frameMax = 512ull << 20;

  std::chrono::seconds readTimeout{2700};   // no frame and no pong for this long ends a session
  std::chrono::seconds writeTimeout{1800};  // a frame that cannot be written within this ends it
  std::chrono::seconds pingPeriod{2430};
  std::chrono::milliseconds watchTick{1000};  // how often deadlines and write progress are checked

  // A session whose writer has had bytes to send and sent none for this
  // long is closed.
  std::chrono::milliseconds writeStall{120000};
  // A target without write progress for this long stops pausing the
  // sessions that send to it; what they send for it is kept up to
  // stalledQueueBytes (beyond that the target is closed).
  std::chrono::milliseconds stallRelease{5000};
  std::size_t stalledQueueBytes = 256u << 20;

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
  // run. Later upgrades are refused with 503. A Close while another runs
  // returns once that one is done.
  void Close();

  // Sessions registered with the relay now.
  std::size_t Registered() const;
  // Envelopes waiting behind targets whose send queue is full.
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
