// Write-through streams of the cloud side: the stream record and the table
// through which the client library's stream calls and OffpremRpc.Getstream
// meet in one process.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "app/zylrpc/records.h"
#include "pkg/util/zchan/chan.h"
#include "pkg/util/zerr/error.h"

namespace zylrpc {

// One write stream. Only Entry travels (in the self-describing binary form);
// the queues live in the process that registered the stream.
struct StreamChan {
  std::int64_t Entry = 0;
  zchan::ChanPtr<int> Wait;        // a value when the stream is being closed
  zchan::ChanPtr<int> Done;        // a value when its Putstream call has ended
  zchan::ChanPtr<Outgoing> Resc;   // block parts and the attribute part, in order
  zchan::ChanPtr<Outgoing> Lastc;  // the final part

  // Set when the stream's pull can no longer carry parts (its connection
  // went away, or its Putstream call ended before the close). Writers test
  // it instead of waiting for a consumer that is gone.
  std::atomic<bool> Lost{false};

  // A record with its four queues (Resc holds Max_ch_cap parts).
  static std::shared_ptr<StreamChan> Make(std::int64_t entry);
};

// The self-describing binary form: a map {"Entry": <int>}.
std::string EncodeStreamChan(const StreamChan& s);
// Reads the Entry back; other keys are skipped, anything malformed is an error.
zerr::Result<std::int64_t> DecodeStreamEntry(std::string_view bytes);

// The stream table.
extern std::shared_mutex StreamMu;
extern std::map<std::int64_t, std::shared_ptr<StreamChan>> StreamCh;
extern std::atomic<std::int64_t> StreamCounter;

// Registers a new stream under the next number (1 for the first stream).
std::shared_ptr<StreamChan> RegisterStream();
// Looks a stream up under the read lock (null when absent).
std::shared_ptr<StreamChan> LookupStream(std::int64_t entry);
// Closes the entry's Wait and Done and removes it.
void DeleteStream(std::int64_t entry);

// The message of a keep-alive part: Getstream sends it while its stream is
// idle so that the pull on the other side does not expire; the receiving
// side ignores it like any part it does not know.
inline constexpr const char* kStreamKeepalive = "Keepalive";

}  // namespace zylrpc
