#include "pkg/util/limit/limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>

#include "pkg/util/zerr/error.h"

namespace limit {

void MaxFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    std::printf("Error Getting Rlimit  %s\n", zerr::ErrnoText(errno).c_str());
    return;
  }
  rl.rlim_cur = rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) std::printf("Error Setting Rlimit  %s\n", zerr::ErrnoText(errno).c_str());
}

}  // namespace limit
