// The frames the hub reads from a session: the handshake frames before
// admission (the common head, then the whole handshake record) and every
// envelope after it, which the hub decodes by its quick scan with the
// general decoder behind it. Besides not crashing: the quick path and the
// general decoder agree on whether a frame is good and on what it says.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/zflow/frames.h"
#include "fuzz/check.h"
#include "model/wsauth.h"
#include "pkg/birpc/message.h"
#include "pkg/util/zjson/json.h"

namespace {

// The general path: the envelope decoder and the validator of args and
// result.
zerr::Error General(std::string_view text, birpc::Message& m) {
  auto err = birpc::DecodeMessage(text, m);
  if (!err && m.Args) err = birpc::ValidateJson(*m.Args);
  if (!err && m.Result) err = birpc::ValidateJson(*m.Result);
  return err;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  // Before admission: the frame as read.
  model::PartWsm head;
  if (!zjson::Unmarshal(raw, head)) {
    model::WsAuth a;
    (void)zjson::Unmarshal(raw, a);
  }

  // After admission: line feeds blanked in the frame's own buffer first.
  std::string frame(raw);
  zflow::BlankLineFeeds(frame.data(), frame.size());
  FUZZ_CHECK(frame.find('\n') == std::string::npos);

  birpc::Message quick;
  std::optional<zflow::Span> args, result;
  auto qerr = zflow::DecodeRelayedText(frame, quick, args, result);
  birpc::Message general;
  auto gerr = General(frame, general);
  FUZZ_CHECK(!qerr == !gerr);
  // A text frame's reader has checked its UTF-8 already: told so, the
  // decoder gives the same verdict.
  if (birpc::IsUtf8(frame)) {
    birpc::Message known;
    std::optional<zflow::Span> kargs, kresult;
    auto kerr = zflow::DecodeRelayedText(frame, known, kargs, kresult, true);
    FUZZ_CHECK(!kerr == !qerr && kargs == args && kresult == result);
  }
  // A frame that fails is dropped whole (its spans are not used).
  if (qerr) return 0;
  // What the writer sends on: the head from the decoded message, args and
  // result from the frame where the quick path left them there.
  for (auto [span, member, other] : {std::tuple{&args, &quick.Args, &general.Args},
                                     std::tuple{&result, &quick.Result, &general.Result}}) {
    if (*span) {
      FUZZ_CHECK((*span)->first <= (*span)->second && (*span)->second <= frame.size());
      FUZZ_CHECK(member->has_value());
      *member = std::string(zflow::Slice(frame, **span));
    }
    FUZZ_CHECK(*member == *other);
  }
  FUZZ_CHECK(quick.Dst == general.Dst && quick.Type == general.Type && quick.ID == general.ID &&
             quick.Func == general.Func && quick.More == general.More && quick.Err == general.Err);
  return 0;
}
