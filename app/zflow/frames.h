// The hub's reading of a relayed frame, apart from the sessions that carry
// it: pure functions over the frame's bytes, so they can be driven with any
// input (the fuzz targets do).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/birpc/message.h"
#include "pkg/util/zerr/error.h"

namespace zflow {

// A value's place in a frame: [first, second).
using Span = std::pair<std::size_t, std::size_t>;
inline std::string_view Slice(std::string_view text, const Span& sp) {
  return text.substr(sp.first, sp.second - sp.first);
}

// Replaces line feeds with blanks in place (they can only stand between
// JSON tokens, where a blank means the same).
void BlankLineFeeds(char* p, std::size_t n);

// Decodes the envelope head of an admitted session's frame into m and
// checks args and result. The usual case leaves args and result in the
// frame (their spans set in args and result, m's own members only marking
// presence); anything unusual goes through the general decoder, which
// copies them into m and leaves the spans alone. Returns the decoder's or
// validator's error. utf8Known: the whole of text is known to be UTF-8
// (args and result are then not checked for it again).
zerr::Error DecodeRelayedText(std::string_view text, birpc::Message& m, std::optional<Span>& args,
                              std::optional<Span>& result, bool utf8Known = false);

}  // namespace zflow
