// The envelope scanner that the envelope decoder and the hub's relay share.
// Besides not crashing or reading past the text: the scanner is lenient
// (it skips, the validators check), so every value the full JSON validator
// accepts must be skipped whole, and a skip never moves backwards or past
// the end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/birpc/scanner.h"
#include "pkg/birpc/textscan.h"
#include "pkg/util/zjson/json.h"

namespace {

// Nesting depth of brackets outside strings; the scanner gives up beyond
// 512 levels.
int Depth(std::string_view s) {
  int depth = 0, most = 0;
  bool in = false, esc = false;
  for (char c : s) {
    if (in) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in = false;
    } else if (c == '"') {
      in = true;
    } else if (c == '{' || c == '[') {
      most = std::max(most, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return most;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  birpc::Scanner sc(text);
  bool ok = sc.skipValue();
  FUZZ_CHECK(sc.pos() <= text.size());
  if (ok) {
    sc.ws();
    FUZZ_CHECK(sc.pos() <= text.size());
  }
  if (!zjson::Validate(text) && Depth(text) <= 500) {
    FUZZ_CHECK(ok);
    FUZZ_CHECK(sc.eof());
  }

  // Strings alone, from the first quote.
  if (auto q = text.find('"'); q != std::string_view::npos) {
    birpc::Scanner ss(text.substr(q));
    bool esc = false;
    if (ss.skipString(esc)) {
      std::string_view tok = text.substr(q, ss.pos());
      FUZZ_CHECK(tok.size() >= 2 && tok.back() == '"');
      FUZZ_CHECK(esc == (tok.find('\\') != std::string_view::npos));
    }
  }

  // Every variant of the string scan stops where the plain loop does.
  const std::size_t stop = birpc::StringStopScalar(text.data(), text.size());
  FUZZ_CHECK(birpc::StringStopSse2(text.data(), text.size()) == stop);
  if (birpc::HasAvx2()) FUZZ_CHECK(birpc::StringStopAvx2(text.data(), text.size()) == stop);
  return 0;
}
