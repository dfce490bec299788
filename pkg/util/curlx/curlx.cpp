#include "pkg/util/curlx/curlx.h"

#include <curl/curl.h>

#include <mutex>

namespace curlx {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Collect(char* p, size_t size, size_t n, void* ud) {
  auto* b = static_cast<Body*>(ud);
  size_t len = size * n;
  if (len > b->limit - b->data.size()) {
    b->tooLarge = true;
    return 0;
  }
  b->data.append(p, len);
  return len;
}

}  // namespace curlx
