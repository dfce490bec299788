// The uploaded form of "/orvenq" and the redaction of echoed text. An input
// is a Content-Type line, a NUL byte, then the body. Besides not crashing:
// every part lies inside the body, the part count stays bounded, and
// redacted text holds no private-key armour.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/project/multipart.h"
#include "app/project/runner.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view ct = in.substr(0, nul);
  std::string_view body = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  if (auto b = project::FormBoundary(ct)) {
    FUZZ_CHECK(!b->empty() && b->size() <= 70);
    if (auto parts = project::ParseMultipart(body, *b)) {
      FUZZ_CHECK(parts->size() <= 256);
      for (const auto& p : *parts) {
        FUZZ_CHECK(p.data.data() >= body.data() && p.data.data() + p.data.size() <= body.data() + body.size());
      }
    }
  }
  std::string red = project::Redact(in);
  FUZZ_CHECK(red.find("PRIVATE KEY-----") == std::string::npos);
  return 0;
}
