// Callers of the transfer services in the shape the client library uses:
// a fetch that continues from each announced offset, a whole upload, and a
// write-through stream that takes blocks and closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/zylrpc/records.h"
#include "app/zylrpc/streams.h"
#include "pkg/birpc/endpoint.h"
#include "pkg/util/zerr/error.h"

namespace xfer {

// One Getfile request of a fetch.
struct Request {
  std::int64_t offset = 0;
  int partials = 0;          // parts with more > 0
  std::int64_t finalNext = 0;  // next of the final part
};

// Copies the peer's file remote into dst ("<service>.Getfile", from each
// announced offset on). code: the error field of the last part (0 when all
// went well), or the local failure's code. The error: a transport failure.
// window: the reply window each request advertises (0: none).
zerr::Error Fetch(birpc::Endpoint& ep, const std::string& service, const std::string& remote, const std::string& dst,
                  std::int64_t& code, std::vector<Request>* requests = nullptr, const std::string& passthrough = "",
                  std::int64_t window = 0);

// Sends "OnpremRpc.Putfile" for the entry at src and waits for its reply.
struct UploadResult {
  zerr::Error err;            // envelope error of the final part
  zylrpc::Outgoing final;     // the final part's record
  int progress = 0;           // partial parts received
};
UploadResult Upload(birpc::Endpoint& ep, const std::string& src, const std::string& dst);
// The request Upload sends, for tests that shape their own.
zylrpc::Incoming UploadRequest(const std::string& src, const std::string& dst);

// A write-through stream from the cloud side.
class Stream {
 public:
  // Registers the stream and starts its "OnpremRpc.Putstream" call.
  static std::unique_ptr<Stream> Open(birpc::Endpoint& ep, const std::string& src, const std::string& dst);
  ~Stream();

  // Queues one block at offset off (StreamWrite): 0 when queued; the code
  // turns non-zero when the stream was lost.
  int Write(std::string_view bytes, std::int64_t off, std::int64_t& code);
  // Puts a ready part on the stream's queue (for crafted parts).
  void PushRaw(zylrpc::Outgoing o);
  // Queues the attribute part of path and the final part, waits until the
  // Putstream call has ended and removes the stream (CloseStream).
  zerr::Error Close(const std::string& path, std::int64_t& code);

  // The Putstream call's outcome, once it has ended.
  zerr::Error callErr;
  zylrpc::Outgoing callFinal;
  std::shared_ptr<zylrpc::StreamChan> chan;

 private:
  std::thread task_;
  std::atomic<bool> closed_{false};
};

// SHA-256 of a file as hex (empty on failure).
std::string Sha256File(const std::string& path);

}  // namespace xfer
