// Helpers shared by the cache layer's in-process tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace zylfstest {

// The attributes the on-prem side reports for one entry.
inline struct stat Attrs(mode_t mode, std::int64_t size, std::int64_t mtime = 1700000000) {
  struct stat st {};
  st.st_mode = mode;
  st.st_size = size;
  st.st_nlink = 1;
  st.st_mtim.tv_sec = mtime;
  st.st_atim.tv_sec = mtime;
  return st;
}

}  // namespace zylfstest
