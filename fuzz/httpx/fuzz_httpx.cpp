// The HTTP layer's readers of request fields: the Range header against a
// file size, dates (If-Modified-Since, If-Range), URL escapes, the query,
// the path, token lists (Connection, Upgrade, Expect) and header fields. An
// input is eight bytes of file size, then the text. Besides not crashing:
// - every range lies inside the file and is not empty;
// - a parsed date prints as a date that parses to the same instant;
// - a cleaned path starts with "/" and cleans to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/httpx/fileserve.h"
#include "pkg/httpx/http.h"
#include "pkg/httpx/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t raw;
  std::memcpy(&raw, data, 8);
  // Sizes up to 2^62, small ones far more often.
  std::int64_t n = static_cast<std::int64_t>(raw & 0x3fffffffffffffffull);
  if (raw & 0x8000000000000000ull) n %= 4096;
  std::string_view text(reinterpret_cast<const char*>(data) + 8, size - 8);

  if (auto ranges = httpx::ParseRanges(text, n)) {
    FUZZ_CHECK(!ranges->empty());
    for (const auto& r : *ranges) {
      FUZZ_CHECK(r.start >= 0 && r.length > 0 && r.start < n && r.length <= n - r.start);
    }
  }

  if (auto d = httpx::ParseHttpDate(text)) {
    auto again = httpx::ParseHttpDate(httpx::HttpDate(*d));
    FUZZ_CHECK(again && *again == *d);
  }

  if (auto u = httpx::Unescape(text, false)) (void)httpx::PathEscape(*u);
  if (auto u = httpx::Unescape(text, true)) (void)httpx::QueryEscape(*u);
  for (const auto& [k, v] : httpx::ParseQuery(text)) (void)httpx::QueryEscape(k + v);

  std::string clean = httpx::CleanPath(text);
  FUZZ_CHECK(!clean.empty() && clean[0] == '/');
  FUZZ_CHECK(httpx::CleanPath(clean) == clean);

  for (std::string_view token : {"upgrade", "websocket", "close", "100-continue", "13"}) {
    (void)httpx::TokenListHas(text, token);
  }

  // Header lines "Name: value".
  httpx::Headers h;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    h.Add(line.substr(0, colon), line.substr(colon + 1));
  }
  for (const auto& [name, value] : h.All()) {
    FUZZ_CHECK(h.Has(name));
    FUZZ_CHECK(!h.Values(name).empty());
    (void)httpx::TokenListHas(h.Get(name), "upgrade");
  }
  // Del takes every field of the name.
  for (const auto& [name, value] : std::vector(h.All())) {
    h.Del(name);
    FUZZ_CHECK(!h.Has(name));
  }

  (void)httpx::DetectContentType(text);
  (void)httpx::TypeByExtension(text);
  return 0;
}
