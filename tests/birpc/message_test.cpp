// The envelope's wire form and the websocket codec's read rules.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/birpc/codec.h"
#include "pkg/birpc/message.h"
#include "pkg/birpc/textscan.h"

namespace {

TEST(MessageWire, GoldenEncodings) {
  struct Case {
    birpc::Message m;
    std::string want;
  };
  birpc::Message req;
  req.ID = 11;
  req.Func = "OnpremRpc.Getfile";
  req.Args = R"({"from":"h","next":0})";
  birpc::Message part;
  part.Dst = 3;
  part.ID = 12;
  part.Result = R"({"a":"<&>"})";
  part.More = 2;
  birpc::Message fail;
  fail.Dst = 4;
  fail.Type = "rpc";
  fail.ID = 13;
  fail.More = -1;
  fail.Err = birpc::Error{"No such function."};
  birpc::Message odd;
  odd.Type = "a\"<b";
  // The window's members come last, and only when set.
  birpc::Message windowed = req;
  windowed.Window = 16 << 20;
  birpc::Message charged = part;
  charged.Credit = 13;
  birpc::Message credit;
  credit.Dst = 5;
  credit.ID = 12;
  credit.Credit = 2048;
  const Case cases[] = {
      // An empty type stays empty: only a codec puts "rpc" in it.
      {req, R"({"dst":"0","type":"\"\"","id":"11","fn":"OnpremRpc.Getfile","args":{"from":"h","next":0},"more":0})"
            "\n"},
      {part, R"({"dst":"3","type":"\"\"","id":"12","result":{"a":"<&>"},"more":2})"
             "\n"},
      {fail, R"({"dst":"4","type":"\"rpc\"","id":"13","more":-1,"error":{"msg":"No such function."}})"
             "\n"},
      // The type's own JSON is escaped again inside the outer string.
      {odd, R"({"dst":"0","type":"\"a\\\"\\u003cb\"","more":0})"
            "\n"},
      {windowed,
       R"({"dst":"0","type":"\"\"","id":"11","fn":"OnpremRpc.Getfile","args":{"from":"h","next":0},"more":0,"window":16777216})"
       "\n"},
      {charged, R"({"dst":"3","type":"\"\"","id":"12","result":{"a":"<&>"},"more":2,"credit":13})"
                "\n"},
      {credit, R"({"dst":"5","type":"\"\"","id":"12","more":0,"credit":2048})"
               "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(birpc::MarshalMessage(c.m), c.want);
}

TEST(MessageWire, RoundTripKeepsRawArgsAndResult) {
  birpc::Message m;
  m.Dst = 9;
  m.Type = "rpc";
  m.ID = 18446744073709551615ull;
  m.Func = "X.Y";
  m.Args = R"([1, {"k": "v\"}"}, null])";
  m.Result = R"("s")";
  m.More = 3;
  birpc::Message back;
  ASSERT_FALSE(birpc::DecodeMessage(birpc::MarshalMessage(m), back));
  EXPECT_EQ(back.Dst, 9);
  EXPECT_EQ(back.ID, m.ID);
  EXPECT_EQ(back.Type, "rpc");
  EXPECT_EQ(back.Func, "X.Y");
  EXPECT_EQ(back.Args, m.Args);
  EXPECT_EQ(back.Result, m.Result);
  EXPECT_EQ(back.More, 3);
  EXPECT_FALSE(back.Err);
}

TEST(MessageWire, DecodeRules) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t dst;
    const char* type;
  };
  const Case cases[] = {
      {R"({"dst":"7","type":"\"rpc\"","more":-1})", true, 7, "rpc"},
      {R"({"DST":"7","Type":null,"unknown":{"x":[1,2]}})", true, 7, ""},
      {R"({"dst":null})", true, 0, ""},
      {R"({"dst":"1"} {"dst":"2"})", true, 1, ""},  // only the first value counts
      {R"({"dst":7})", false, 0, ""},                // unquoted number
      {R"({"dst":"x"})", false, 0, ""},
      {R"({"type":"rpc"})", false, 0, ""},           // type must hold a quoted string
      {R"({"dst":"1",)", false, 0, ""},
      {"", false, 0, ""},
      {"[1]", false, 0, ""},
      {R"({"error":"text"})", false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    birpc::Message m;
    m.Func = "untouched";
    auto err = birpc::DecodeMessage(c.text, m);
    EXPECT_EQ(!err, c.ok) << err.text();
    if (c.ok) {
      EXPECT_EQ(m.Dst, c.dst);
      EXPECT_EQ(m.Type, c.type);
    } else {
      EXPECT_EQ(m.Func, "untouched");  // left as it was
    }
  }
  // The window's members: numbers, read back; anything else fails the read.
  struct WindowCase {
    const char* text;
    bool ok;
    std::int64_t window, credit;
    bool isCredit;
  };
  const WindowCase wcases[] = {
      {R"({"id":"11","fn":"A.B","more":0,"window":4096})", true, 4096, 0, false},
      {R"({"id":"11","more":0,"credit":4096})", true, 0, 4096, true},
      {R"({"id":"11","more":3,"credit":4096})", true, 0, 4096, false},  // a charged part
      {R"({"id":"11","more":0,"Credit":null,"WINDOW":null})", true, 0, 0, false},
      {R"({"id":"11","more":0,"credit":0})", true, 0, 0, false},
      {R"({"window":"4096"})", false, 0, 0, false},
      {R"({"credit":1.5})", false, 0, 0, false},
  };
  for (const auto& c : wcases) {
    SCOPED_TRACE(c.text);
    birpc::Message m;
    auto err = birpc::DecodeMessage(c.text, m);
    EXPECT_EQ(!err, c.ok) << err.text();
    EXPECT_EQ(m.Window, c.window);
    EXPECT_EQ(m.Credit, c.credit);
    EXPECT_EQ(m.IsCredit(), c.isCredit);
  }

  birpc::Message m;
  EXPECT_EQ(birpc::DecodeMessage("", m).text(), "unexpected end of JSON input");
  ASSERT_FALSE(birpc::DecodeMessage(R"({"error":null,"args":null})", m));
  EXPECT_FALSE(m.Err);
  EXPECT_FALSE(m.Args);
}

TEST(MessageWire, UnmarshalArgsAndResult) {
  struct T {
    std::string a = "keep";
    static constexpr auto zjson_fields() { return std::make_tuple(zjson::F("a", &T::a)); }
  };
  birpc::Message m;
  T t;
  EXPECT_FALSE(birpc::Codec::UnmarshalArgs(m, t));
  EXPECT_EQ(t.a, "keep");
  EXPECT_EQ(birpc::Codec::UnmarshalResult(m, t).text(), "birpc.jsonmsg response must set result");
  m.Result = R"({"A":"x"})";
  EXPECT_FALSE(birpc::Codec::UnmarshalResult(m, t));
  EXPECT_EQ(t.a, "x");
}

}  // namespace

namespace birpc {
namespace {

// Each variant of the string scan stops at the first quote, backslash or
// control character, for every length and position (the vector loops and
// their tails), and never at a byte of 0x80 or above. The text ends right
// before a page that may not be read, so a look past its end faults.
TEST(MessageWire, StringScanStopsWhereThePlainLoopDoes) {
  std::vector<std::pair<const char*, std::size_t (*)(const char*, std::size_t)>> variants = {
      {"sse2", StringStopSse2}, {"chosen", StringStop}};
  if (HasAvx2()) variants.emplace_back("avx2", StringStopAvx2);
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::unique_ptr<void, std::function<void(void*)>> unmap(map, [page](void* m) { munmap(m, 2 * page); });
  char* guard = static_cast<char*>(map) + page;
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);

  const unsigned char stops[] = {'"', '\\', 0x00, 0x0a, 0x1f};
  const unsigned char passes[] = {' ', 'A', '/', '=', 0x20, 0x7f, 0x80, 0xc3, 0xff};
  for (const auto& [name, fn] : variants) {
    SCOPED_TRACE(name);
    for (std::size_t n = 0; n <= 200; ++n) {
      char* s = guard - n;
      for (unsigned char fill : passes) {
        std::memset(s, fill, n);
        ASSERT_EQ(fn(s, n), n) << "fill " << int(fill) << " length " << n;
        for (std::size_t at = 0; at < n; ++at) {
          for (unsigned char stop : stops) {
            s[at] = static_cast<char>(stop);
            ASSERT_EQ(fn(s, n), at) << "stop " << int(stop) << " at " << at << " of " << n;
            if (at + 1 < n) {
              s[at + 1] = '"';  // a later stop does not move the first
              ASSERT_EQ(fn(s, n), at);
              s[at + 1] = static_cast<char>(fill);
            }
          }
          s[at] = static_cast<char>(fill);
        }
      }
    }
  }
}

// The quick validator answers as the full one does, on the shapes it takes
// itself and on those it hands over.
TEST(MessageWire, ValidateJsonAgreesWithTheFullValidator) {
  const std::string big(1 << 20, 'A');
  const std::string cases[] = {
      R"({"time":"t","bytes":")" + big + R"(","error":0,"next":-12})",
      R"([1,-2,0,true,false,null,{},[],{"a":[{"b":"c"}]}])",
      R"(  "plain"  )",
      R"("ünïcode ✓")",
      R"({"a":1.5e3,"b":-0.25})",
      R"({"n":12345678901234567890123})",
      R"("esc\"aped\\ \u00e9")",
      "",
      "   ",
      R"({"a":1,})",
      R"({"a" 1})",
      R"([1,2)",
      R"({"a":01})",
      R"({"a":-})",
      R"("tab	inside")",
      "\"bad \xff utf8\"",
      R"({"a":1} {"b":2})",
      R"(nul)",
      R"({"a":truex})",
      R"({1:2})",
      R"({"a":\"x"})",
      R"(\)",
      "\"" + big + "\\\"\"",
      "\"" + big + "\x01\"",
      "\"" + big + "\\",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.substr(0, 40));
    EXPECT_EQ(ValidateJson(c).text(), zjson::Validate(c).text());
  }
}

TEST(MessageWire, MemberSpanFindsOneMember) {
  struct Case {
    std::string text, key;
    std::string want;  // the value's text; "-" for none
  };
  const Case cases[] = {
      {R"({"a":1,"bytes":"xyz","c":[1,{"bytes":2}]})", "bytes", R"("xyz")"},
      {R"( { "Bytes" : {"k":"}"} } )", "bytes", R"({"k":"}"})"},
      {R"({"a":"\"bytes\":1"})", "bytes", "-"},
      {R"({"bytes":1,"BYTES":2})", "bytes", "-"},
      {R"({"a":1})", "bytes", "-"},
      {R"([{"bytes":1}])", "bytes", "-"},
      {R"({"bytes":1)", "bytes", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto span = MemberSpan(c.text, c.key);
    EXPECT_EQ(span ? c.text.substr(span->first, span->second - span->first) : "-", c.want);
  }
}

}  // namespace
}  // namespace birpc
