// The quick JSON check's scan over the bulk of a frame: a JSON string's body
// (megabytes of base64 in a file part) is read once for its end, its
// escapes and any control character, with the widest vector unit the
// processor has.
#pragma once

#include <cstddef>

namespace birpc {

// Index of the first byte of p[0, n) that is a quote, a backslash or a
// control character (below 0x20); n when there is none.
std::size_t StringStop(const char* p, std::size_t n);

// The variants StringStop chooses from, for tests: byte by byte, 16 bytes
// at a time (every x86-64 processor), 64 at a time (AVX2; only where
// HasAvx2()).
std::size_t StringStopScalar(const char* p, std::size_t n);
std::size_t StringStopSse2(const char* p, std::size_t n);
std::size_t StringStopAvx2(const char* p, std::size_t n);
bool HasAvx2();

}  // namespace birpc
