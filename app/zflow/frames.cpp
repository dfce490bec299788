#include "app/zflow/frames.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/birpc/scanner.h"
#include "pkg/util/zjson/json.h"

namespace zflow {

void BlankLineFeeds(char* p, std::size_t n) {
  char* end = p + n;
  while (p < end) {
    auto* q = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!q) break;
    *q = ' ';
    p = q + 1;
  }
}

namespace {

// Walks the top-level members of an envelope the way the envelope decoder
// does (same token rules) and finds the values of args and result. False
// when the frame is anything but one plain object whose member names have
// no escapes and which names args and result at most once each; the caller
// then decodes the frame the general way.
class EnvelopeScan {
 public:
  explicit EnvelopeScan(std::string_view s) : sc_(s) {}

  std::optional<Span> args, result;
  std::size_t end = 0;  // just past the object

  bool run() {
    if (!sc_.take('{')) return false;
    if (!sc_.take('}')) {
      for (;;) {
        sc_.ws();
        std::size_t ks = sc_.pos();
        bool kesc;
        if (!sc_.skipString(kesc) || kesc) return false;
        std::string_view key = sc_.slice(ks + 1, sc_.pos() - 1);
        if (!sc_.take(':')) return false;
        sc_.ws();
        std::size_t vs = sc_.pos();
        bool vesc;
        if (!(sc_.peek() == '"' ? sc_.skipString(vesc) : sc_.skipValue())) return false;
        auto span = std::pair{vs, sc_.pos()};
        if (zjson::detail::KeyMatch(key, "args", false)) {
          if (args) return false;
          args = span;
        } else if (zjson::detail::KeyMatch(key, "result", false)) {
          if (result) return false;
          result = span;
        }
        sc_.ws();
        if (sc_.take(',')) continue;
        if (sc_.take('}')) break;
        return false;
      }
    }
    end = sc_.pos();
    return true;
  }

 private:
  birpc::Scanner sc_;
};

}  // namespace

zerr::Error DecodeRelayedText(std::string_view text, birpc::Message& m, std::optional<Span>& args,
                              std::optional<Span>& result, bool utf8Known) {
  EnvelopeScan sc(text);
  if (!sc.run()) {
    // The general decoder unescapes: what it leaves may differ from text.
    auto err = birpc::DecodeMessage(text, m);
    if (!err && m.Args) err = birpc::ValidateJson(*m.Args);
    if (!err && m.Result) err = birpc::ValidateJson(*m.Result);
    return err;
  }
  // The head alone: the object with each bulky value replaced by a token
  // of the same kind for the decoder (null stays null: no member).
  auto isNull = [&](const Span& sp) { return Slice(text, sp) == "null"; };
  std::vector<Span> cut;
  if (sc.args) cut.push_back(*sc.args);
  if (sc.result) cut.push_back(*sc.result);
  std::sort(cut.begin(), cut.end());
  std::string head;
  head.reserve(256);
  std::size_t at = 0;
  for (const auto& sp : cut) {
    head.append(text.substr(at, sp.first - at));
    head.append(isNull(sp) ? "null" : "0");
    at = sp.second;
  }
  head.append(text.substr(at, sc.end - at));
  if (auto err = birpc::DecodeMessage(head, m)) return err;
  if (sc.args && !isNull(*sc.args)) {
    if (auto err = birpc::ValidateJson(Slice(text, *sc.args), utf8Known)) return err;
    args = sc.args;
  }
  if (sc.result && !isNull(*sc.result)) {
    if (auto err = birpc::ValidateJson(Slice(text, *sc.result), utf8Known)) return err;
    result = sc.result;
  }
  return {};
}

}  // namespace zflow
