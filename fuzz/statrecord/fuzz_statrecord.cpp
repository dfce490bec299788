// The cache store's record codec: any 184 bytes read from a record file
// decode, and encode back to the very same bytes (padding and reserved
// words are kept as read, so a rewrite never changes what it did not set);
// the stat image survives the trip through the machine's struct stat.
// Inputs of other lengths are cut or padded with zeros to a record.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fsal/cache/record.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cache::CacheStatRecord::Bytes in{};
  std::memcpy(in.data(), data, std::min(size, in.size()));
  auto r = cache::CacheStatRecord::Decode(in);
  FUZZ_CHECK(r.Encode() == in);
  FUZZ_CHECK(cache::CacheStatRecord::Decode(r.Encode()) == r);
  struct stat st = r.st.ToStat();
  auto back = cache::StatImage::From(st);
  FUZZ_CHECK(back.ToStat().st_size == st.st_size);
  FUZZ_CHECK(back.mode == r.st.mode && back.size == r.st.size && back.mtimeSec == r.st.mtimeSec &&
             back.mtimeNsec == r.st.mtimeNsec && back.ino == r.st.ino);
  return 0;
}
