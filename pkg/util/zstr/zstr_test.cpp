#include "pkg/util/zstr/zstr.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/util/zlog/log.h"

namespace {

// The quoted form and the log's form of a peer's text: one line whatever
// the text holds, and nothing else changed.
TEST(Escape, QuotedAndPeerForms) {
  struct Case {
    std::string in, quoted, peer;
  } cases[] = {
      {"plain text", "\"plain text\"", "plain text"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\\\c"},
      {"line\nforged: x\r\t", "\"line\\nforged: x\\r\\t\"", "line\\nforged: x\\r\\t"},
      {std::string("nul\0esc\x1b\x7f", 9), "\"nul\\x00esc\\x1b\\x7f\"", "nul\\x00esc\\x1b\\x7f"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zstr::Quote(c.in), c.quoted) << c.in;
    EXPECT_EQ(zlog::Peer(c.in), c.peer) << c.in;
  }
  // A long text is cut, and says how long it was.
  EXPECT_EQ(zlog::Peer(std::string(300, 'x'), 4), "xxxx... (300 bytes)");
}

}  // namespace
