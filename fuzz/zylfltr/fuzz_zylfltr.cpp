// The exclude filter: glob patterns from the user's filter file or the
// comma-separated setting. An input is a pattern, then (after a NUL byte) a
// path to match; the whole input is also read as a filter file. Besides
// not crashing: a compiled glob matches the text of a pattern without
// special characters exactly, and the file reader keeps only compiled
// patterns.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zylfltr/filter.h"

namespace {

// The filter file of this process.
const std::string& FilePath() {
  static const std::string p = [] {
    zlog::SetOutputFile("/dev/null");
    return "/tmp/fuzz_zylfltr." + std::to_string(::getpid());
  }();
  return p;
}

bool Plain(std::string_view s) { return s.find_first_of("*?[]{}\\,") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& path = FilePath();
  auto z = in.find('\0');
  std::string_view pattern = in.substr(0, z);
  std::string_view text = z == std::string_view::npos ? pattern : in.substr(z + 1);

  auto g = zylfltr::Glob::Compile(pattern);
  if (g) {
    bool m = g->Match(text);
    if (Plain(pattern)) FUZZ_CHECK(m == (text == pattern));
    FUZZ_CHECK(!Plain(pattern) || g->Match(pattern));
  }

  zylfltr::FilterList list;
  if (!list.PrepareFilterList(pattern)) {
    (void)list.ZylFilter(text);
    (void)list.Add(text);
    (void)list.Remove(pattern);
  }

  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(in.data(), 1, in.size(), f);
    std::fclose(f);
    zylfltr::FilterList fl;
    (void)fl.AddFile(path);
    for (const auto& name : fl.Names()) FUZZ_CHECK(zylfltr::Glob::Compile(name).has_value());
    (void)fl.ZylFilter(text);
    ::unlink(path.c_str());
  }
  return 0;
}
