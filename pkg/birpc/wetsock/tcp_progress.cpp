// Kept apart from the network code: the kernel's tcp_info (with the
// acknowledged-bytes counter) and the C library's one clash in one unit.
#include "pkg/birpc/wetsock/tcp_progress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace wetsock {

std::int64_t TcpBytesAcked(int fd) {
  struct tcp_info ti {};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return -1;
  // An older kernel fills less than the whole record.
  if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof ti.tcpi_bytes_acked) return -1;
  return static_cast<std::int64_t>(ti.tcpi_bytes_acked);
}

}  // namespace wetsock
