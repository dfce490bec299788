// The page template language: a deployment's page parsed and rendered
// with the login page's data. Besides not crashing: a page either parses
// or fails with a "template: " text, and rendering either succeeds or fails
// the same way; a rendered page holds no unescaped value (the data's only
// special characters are in AdminUser, which must come out escaped).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/pagetmpl/pagetmpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = pagetmpl::Template::Parse("f", text);
  if (!t) {
    FUZZ_CHECK(t.error().text().rfind("template: f:", 0) == 0);
    return 0;
  }
  using pagetmpl::Value;
  Value page = Value::RecordOf({{"ServerMap", Value::MapOf({{"b", "2:2"}, {"a", "1:1"}})},
                                {"Empty", Value::MapOf({})},
                                {"AdminUser", Value::Str("<x'\"&>")},
                                {"On", Value::Truth(true)},
                                {"Nested", Value{.kind = Value::Map,
                                                 .fields = {{"m", Value::MapOf({{"k", "v"}, {"l", "w"}})}}}}});
  auto out = t->Execute(page);
  if (!out) {
    FUZZ_CHECK(out.error().text().rfind("template: f:", 0) == 0);
    return 0;
  }
  if (text.find("<x'") == std::string_view::npos) FUZZ_CHECK(out->find("<x'") == std::string::npos);
  return 0;
}
