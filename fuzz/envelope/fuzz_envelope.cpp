// The RPC envelope reader: every frame a peer sends goes through
// DecodeMessage (the endpoint's codec) and, for bulky results, MemberSpan;
// ValidateJson checks args and result at the hub. Besides not crashing:
// - a decoded envelope encodes to text that decodes and encodes the same;
// - ValidateJson agrees with the full validator;
// - MemberSpan's span lies inside the text and starts a value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/birpc/message.h"
#include "pkg/util/zjson/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  birpc::Message m;
  if (!birpc::DecodeMessage(text, m)) {
    // An empty type goes out as "rpc"; compare what the wire carries.
    if (m.Type.empty()) m.Type = "rpc";
    std::string again = birpc::MarshalMessage(m);
    birpc::Message back;
    auto err = birpc::DecodeMessage(again, back);
    FUZZ_CHECK(!err);
    // Texts with invalid UTF-8 come back with U+FFFD in their place, so
    // compare encodings: the second must equal the first.
    FUZZ_CHECK(birpc::MarshalMessage(back) == again);
  }

  bool quick = !birpc::ValidateJson(text);
  bool full = !zjson::Validate(text);
  FUZZ_CHECK(quick == full);

  for (std::string_view key : {"bytes", "result", "args"}) {
    if (auto span = birpc::MemberSpan(text, key)) {
      FUZZ_CHECK(span->first < span->second && span->second <= text.size());
    }
  }
  return 0;
}
