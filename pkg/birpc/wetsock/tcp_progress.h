// How far the peer of a TCP socket has taken what was written to it.
#pragma once

#include <cstdint>

namespace wetsock {

// Bytes of the socket's stream that the peer has acknowledged so far
// (grows only); -1 when the system cannot tell.
std::int64_t TcpBytesAcked(int fd);

}  // namespace wetsock
