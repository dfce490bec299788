// Small pieces every libcurl user here needs: the one-time global set-up and
// a body collector with an upper bound.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace curlx {

// curl_global_init, once per process; call before the first easy handle.
void GlobalInit();

// A reply body. A body that would grow past `limit` stops the transfer (the
// collector answers 0, so curl reports a write error) and sets `tooLarge`.
struct Body {
  std::string data;
  size_t limit = std::numeric_limits<size_t>::max();
  bool tooLarge = false;
};

// CURLOPT_WRITEFUNCTION for a Body passed as CURLOPT_WRITEDATA.
size_t Collect(char* p, size_t size, size_t n, void* body);

}  // namespace curlx
