#include "pkg/httpx/textframes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One frame on the wire: fin, opcode, payload length (the header's form
// chosen by size), and a mask key when masked. The payload is zeros.
struct Frame {
  bool fin;
  unsigned op;
  std::uint64_t len;
  bool masked;
};

std::string Wire(const std::vector<Frame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    out += static_cast<char>((f.fin ? 0x80 : 0) | f.op);
    unsigned char m = f.masked ? 0x80 : 0;
    if (f.len < 126) {
      out += static_cast<char>(m | f.len);
    } else if (f.len < 65536) {
      out += static_cast<char>(m | 126);
      for (int i = 1; i >= 0; --i) out += static_cast<char>((f.len >> (8 * i)) & 0xff);
    } else {
      out += static_cast<char>(m | 127);
      for (int i = 7; i >= 0; --i) out += static_cast<char>((f.len >> (8 * i)) & 0xff);
    }
    // A key whose bytes look like opcodes: they must not be taken for a head.
    if (f.masked) out += std::string("\x81\x01\x82\x02", 4);
    out += std::string(f.len, '\x81');
  }
  return out;
}

// Every data frame's opcode "text" becomes "binary" wherever the reads cut
// the bytes, and each message's kind comes out once, in order; control
// frames between fragments, continuations and every length form leave the
// count in step. Unrecorded, the kinds are not kept, and the rewrite is the
// same.
TEST(TextFrames, WatchRewritesTextAndCountsMessagesAcrossEveryCut) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::vector<bool> texts;  // one per message
  };
  const Case cases[] = {
      {"text and binary, short", {{true, 1, 5, true}, {true, 2, 0, true}, {true, 1, 125, false}}, {true, false, true}},
      {"fragmented text with a ping between",
       {{false, 1, 3, true}, {true, 9, 4, true}, {false, 0, 2, true}, {true, 0, 1, true}, {true, 2, 1, true}},
       {true, false}},
      {"16- and 64-bit lengths", {{true, 2, 300, true}, {true, 1, 70000, true}, {true, 1, 126, false}},
       {false, true, true}},
      {"pong and close carry no message", {{true, 10, 2, true}, {true, 1, 1, true}, {true, 8, 2, true}}, {true}},
  };
  for (const auto& c : cases) {
    const std::string wire = Wire(c.frames);
    for (std::size_t cut : {1u, 2u, 3u, 5u, 7u, 64u, 1u << 20})
      for (bool record : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(cut) + (record ? "" : ", unrecorded"));
        std::string bytes = wire;
        httpx::FrameWatch w;
        w.Record(record);
        for (std::size_t at = 0; at < bytes.size(); at += cut)
          w.Feed(reinterpret_cast<unsigned char*>(bytes.data() + at), std::min(cut, bytes.size() - at));
        if (record) {
          for (bool t : c.texts) EXPECT_EQ(w.PopText(), t);
        }
        EXPECT_FALSE(w.PopText());  // nothing more was recorded
        // Only the opcodes of text frames changed (to binary), nothing else.
        std::string want = wire;
        std::size_t at = 0;
        for (const auto& f : c.frames) {
          if (f.op == 1) want[at] = static_cast<char>((want[at] & 0xf0) | 2);
          at += Wire({f}).size();
        }
        EXPECT_EQ(bytes, want);
      }
  }
}

}  // namespace
