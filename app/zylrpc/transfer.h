// Transfer blocks and the helpers that both ends of a transfer share: one raw
// LZ4 block (block format, no frame) per piece, made with a cleared
// compressor state so that every block decompresses by itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/zylrpc/records.h"
#include "pkg/birpc/endpoint.h"
#include "pkg/util/zerr/error.h"

namespace zylrpc {

inline constexpr std::size_t kChunk = 1 << 20;             // file data per Getfile piece
inline constexpr std::size_t kCompressBuf = 2105408;       // worst case of a 2 MiB block
inline constexpr std::size_t kDecompressBuf = 4 << 20;     // room for one decompressed block

// The reply window that the fetches and pulls of whole files and of
// write-through streams advertise: what a slow writer on the receiving side
// lets pile up. Data waiting in socket buffers and in the hub counts as in
// flight, so a 50 ms round trip takes a loop of 80 ms direct and up to
// 180 ms through the hub: at 64 MiB a fetch over it runs as fast as one
// without a window, while a fetch or a write-through stream into a 20 MiB/s
// writer keeps each side under 100 MiB. Measured with bench/transfer
// (ZYL_BENCH_RTT_MS=50, where 32 MiB lost half the direct throughput) and
// bench/window (the 20 MiB/s writers).
inline constexpr std::int64_t kReplyWindow = 64 << 20;

// A pull of Putfile that expires before any part arrives is sent again at
// most this many times; then the Putfile fails with kPullTimeoutCode, the
// code of a transport time-out.
inline constexpr int kPullResends = 3;
inline constexpr std::int64_t kPullTimeoutCode = 10006;

// Putfile stages a regular file in an unnamed file beside its destination
// where the file system allows it; off, it always uses a temporary name (as
// where unnamed files are not supported). For tests.
void SetUnnamedStagingForTest(bool on);

// Compresses src into out as one raw block (out is resized to fit). state
// points to LZ4_sizeofState() bytes that the caller keeps; it is cleared for
// every block.
zerr::Error CompressBlock(std::string_view src, std::string& out, void* state);

// Decompresses one block into dst (capacity bytes); bounds-checked, so a
// corrupt or oversized block is an error, never a write past dst. Returns the
// decompressed size.
zerr::Result<std::size_t> DecompressBlock(std::string_view block, char* dst, std::size_t capacity);

// Writes all of data at the file's position (or at off with pwrite when off
// is not negative), retrying short writes.
zerr::Error WriteFull(int fd, std::string_view data, const std::string& path, std::int64_t off = -1);

// The JSON of a part (as zjson::Marshal writes it) whose small members are
// those of head (whose Data is not read) and whose "bytes" is block.
// Encodes the block's base64 text once, straight into the result.
std::string EncodeChunkPart(const Outgoing& head, std::string_view block);

// Decodes a reply part into o as Reply::Decode does (same results, same
// failure texts), without running the bulky "bytes" member through the
// generic decoder: its base64 text is decoded straight from the part.
zerr::Error DecodePart(const birpc::Reply& part, Outgoing& o);

// The local host name, as a fetch names it in its request and Getfile
// compares it ("" when it cannot be read). Read from the system at most once
// a second: every fetch asks for it.
std::string HostName();

// Bytes that Getfile has read from files since the process started (for
// diagnostics and the tests that check back-pressure).
std::uint64_t GetfileBytesRead();

}  // namespace zylrpc
