// Reply windows: a producer stops at the window its caller advertised and
// goes on as the caller's consumer takes parts; a caller that goes away
// frees it; and peers that know nothing of windows (raw websockets that
// write and read only the envelope's original members) work unchanged
// against a windowed caller and against a producer.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <thread>

#include "pkg/birpc/endpoint.h"
#include "pkg/birpc/wetsock/codec.h"
#include "tests/birpc/req.h"
#include "tests/support/peers.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitFor;

using birpctest::Rep;
using birpctest::Req;

// Sends N partial parts whose s holds fill bytes, then the final value;
// counts the parts it tried and those that went out.
struct Producer {
  std::size_t fill = 10000;
  std::atomic<int> tried{0}, sent{0};
  std::atomic<bool> refused{false}, ended{false};
  zerr::Error Count(const Req& in, birpc::Stream<Rep>& s) {
    const std::string payload(fill, 'x');
    for (int i = 1; i <= in.N; ++i) {
      ++tried;
      if (!s.Partial(Rep{payload, 1000 + i})) {
        refused = true;
        ended = true;
        return {};
      }
      ++sent;
    }
    s.Final(Rep{"end", in.N});
    ended = true;
    return {};
  }
  zerr::Error Echo(const Req& in, Rep& out) {
    out = in;
    return {};
  }
};

std::shared_ptr<birpc::Registry> ProducerRegistry(std::shared_ptr<Producer> p) {
  auto reg = birpc::NewRegistry();
  reg->RegisterService("Win", {birpc::Streamed("Count", p, &Producer::Count), birpc::Single("Echo", p, &Producer::Echo)});
  return reg;
}

// The JSON length of one part of Count (n has four digits throughout).
std::int64_t PartSize(std::size_t fill) { return static_cast<std::int64_t>(zjson::Marshal(Rep{std::string(fill, 'x'), 1001}).size()); }

// A relay with one endpoint peer on one side and, on the other, whatever the
// test dials itself.
struct Bench {
  std::string dir = testsupport::MakeTempDir("zylwin");
  testsupport::TestPki pki = testsupport::MakeTestPki(dir);
  testsupport::Relay relay{pki};
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread io{[this] { ioc.run(); }};
  std::unique_ptr<testsupport::Peer> peer;

  Bench(const std::string& side, std::shared_ptr<birpc::Registry> reg, birpc::EndpointOptions opts = {}) {
    peer = std::make_unique<testsupport::Peer>(relay.Url(side), pki.caFile, std::move(reg), opts);
  }
  ~Bench() {
    peer.reset();
    work.reset();
    ioc.stop();
    io.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::shared_ptr<wetsock::Conn> Dial(const std::string& side) {
    wetsock::DialOptions o;
    o.caFile = pki.caFile;
    o.timeout = 10s;
    auto c = wetsock::Dial(ioc, relay.Url(side), o);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    WaitFor([&] { return relay.Sessions() >= 2; });
    return c ? *c : nullptr;
  }
};

// What a peer that follows the envelope's original form reads of a frame:
// its members, and nothing it does not know.
struct RawMsg {
  std::string Dst, Type, ID, Fn;
  zjson::Raw Args, Result;
  std::int64_t More = 0;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("dst", &RawMsg::Dst), zjson::F("type", &RawMsg::Type), zjson::F("id", &RawMsg::ID),
                           zjson::F("fn", &RawMsg::Fn), zjson::F("args", &RawMsg::Args),
                           zjson::F("result", &RawMsg::Result), zjson::F("more", &RawMsg::More));
  }
};

RawMsg ReadRaw(wetsock::Conn& c, std::string* text = nullptr) {
  std::string frame;
  EXPECT_FALSE(c.Read(frame));
  RawMsg m;
  EXPECT_FALSE(zjson::Unmarshal(frame, m)) << frame;
  if (text) *text = frame;
  return m;
}

std::string RawPart(const std::string& dst, const std::string& id, const std::string& type, const std::string& result,
                    std::int64_t more) {
  return R"({"dst":")" + dst + R"(","type":)" + zjson::Marshal(zjson::Marshal(type)) + R"(,"id":")" + id +
         R"(","result":)" + result + R"(,"more":)" + std::to_string(more) + "}\n";
}

std::vector<birpc::Reply> Drain(const std::shared_ptr<birpc::ECall>& call) {
  std::vector<birpc::Reply> parts;
  while (auto p = call->Recv()) parts.push_back(std::move(*p));
  return parts;
}

// With a window, the producer sends what fits and then waits, however long
// the consumer takes nothing; each part taken gives its bytes back and lets
// the next one go. Without a window, it never waits.
TEST(ReplyWindow, ProducerStopsAtTheWindowAndGoesOnAsPartsAreTaken) {
  constexpr std::size_t kFill = 10000;
  constexpr int kParts = 12;
  const std::int64_t size = PartSize(kFill);
  struct Case {
    const char* name;
    std::int64_t window;
    int held;  // parts that go out before the consumer takes any
  };
  const Case cases[] = {
      {"no window", 0, kParts},
      {"three and a half parts", 3 * size + size / 2, 3},
      {"smaller than one part", size / 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prod = std::make_shared<Producer>();
    testsupport::PeerPair pair(ProducerRegistry(prod), birpc::NewRegistry());
    auto& caller = *pair.cloud->ep;
    prod->fill = kFill;
    Req req{"", kParts};
    auto call = c.window ? caller.CallWindowed("Win.Count", req, c.window) : caller.CallMulti("Win.Count", req);
    ASSERT_TRUE(WaitFor([&] { return call->Done->Size() >= static_cast<std::size_t>(c.held); }));
    if (c.held < kParts) {
      // The producer is inside its next part, waiting; nothing more comes.
      ASSERT_TRUE(WaitFor([&] { return prod->tried.load() == c.held + 1; }));
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(prod->sent.load(), c.held);
      EXPECT_EQ(call->Done->Size(), static_cast<std::size_t>(c.held));
      // The wait holds up nothing else on the connection.
      Rep echo;
      EXPECT_FALSE(caller.Call("Win.Echo", Req{"meanwhile", 1}, echo));
      EXPECT_EQ(echo.S, "meanwhile");
      // One part taken: its bytes go back, and exactly one more part fits.
      auto first = call->Recv();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->credit, size);
      ASSERT_TRUE(WaitFor([&] { return prod->sent.load() == c.held + 1; }));
      ASSERT_TRUE(WaitFor([&] { return call->Done->Size() == static_cast<std::size_t>(c.held); }));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(prod->sent.load(), c.held + 1);
      auto rest = Drain(call);
      ASSERT_EQ(rest.size(), static_cast<std::size_t>(kParts));  // the other parts and the final one
      rest.insert(rest.begin(), *first);
      for (int i = 0; i < kParts; ++i) {
        const auto& part = rest[static_cast<std::size_t>(i)];
        Rep v;
        ASSERT_FALSE(part.Decode(v));
        EXPECT_EQ(v.N, 1000 + i + 1);
        EXPECT_EQ(part.More, i + 1);
        EXPECT_EQ(part.credit, size);
      }
      EXPECT_EQ(rest.back().More, -1);
      EXPECT_FALSE(rest.back().Err);
    } else {
      // Every part and the final one arrive without any taken.
      ASSERT_TRUE(WaitFor([&] { return call->Done->Closed(); }));
      auto parts = Drain(call);
      ASSERT_EQ(parts.size(), static_cast<std::size_t>(kParts + 1));
      for (auto& p : parts) EXPECT_EQ(p.credit, 0);
      EXPECT_FALSE(parts.back().Err);
    }
    EXPECT_TRUE(WaitFor([&] { return prod->ended.load(); }));
    EXPECT_FALSE(prod->refused.load());
  }
}

// A producer waiting for window never waits for good: not when the caller's
// connection goes (through a relay, the producer's own stays up), not when
// its own goes, and not when the caller simply stops taking parts.
TEST(ReplyWindow, ProducerIsFreedWhenItsCallerGoesAway) {
  constexpr std::size_t kFill = 10000;
  const std::int64_t size = PartSize(kFill);
  struct Case {
    const char* name;
    const char* drop;  // relay side dropped, or none
  };
  const Case cases[] = {{"caller's connection lost", "cloud"},
                        {"producer's connection lost", "onprem"},
                        {"caller takes nothing", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prod = std::make_shared<Producer>();
    testsupport::PeerPair pair(ProducerRegistry(prod), birpc::NewRegistry(), birpc::EndpointOptions{200ms});
    prod->fill = kFill;
    auto call = pair.cloud->ep->CallWindowed("Win.Count", Req{"", 50}, 2 * size);
    ASSERT_TRUE(WaitFor([&] { return prod->tried.load() == 3; }));
    EXPECT_EQ(prod->sent.load(), 2);
    if (c.drop) pair.relay->DropSide(c.drop);
    ASSERT_TRUE(WaitFor([&] { return prod->ended.load(); }));
    EXPECT_TRUE(prod->refused.load());
    EXPECT_EQ(prod->sent.load(), 2);
  }
}

// A caller that advertises a window, against a producer that ignores it:
// every part arrives, and the caller never sends that producer anything but
// its requests.
TEST(ReplyWindow, WindowedCallerWorksWithAProducerThatIgnoresWindows) {
  Bench b("cloud", birpc::NewRegistry());
  auto raw = b.Dial("onprem");
  ASSERT_TRUE(raw);
  auto& caller = *b.peer->ep;
  constexpr int kParts = 10;
  auto call = caller.CallWindowed("Raw.Parts", Req{"go", kParts}, 1000);  // smaller than one part

  std::string text;
  RawMsg req = ReadRaw(*raw, &text);
  EXPECT_EQ(req.Fn, "Raw.Parts");
  EXPECT_NE(text.find(R"("window":1000)"), std::string::npos) << text;  // carried along, skipped
  const std::string fill(5000, 'y');
  for (int i = 1; i <= kParts; ++i)
    ASSERT_FALSE(raw->WriteText(RawPart(req.Dst, req.ID, "", zjson::Marshal(Rep{fill, i}), i)));
  ASSERT_FALSE(raw->WriteText(RawPart(req.Dst, req.ID, "rpc", zjson::Marshal(Rep{"end", 0}), -1)));

  auto parts = Drain(call);
  ASSERT_EQ(parts.size(), static_cast<std::size_t>(kParts + 1));
  for (int i = 0; i < kParts; ++i) {
    const auto& part = parts[static_cast<std::size_t>(i)];
    Rep v;
    ASSERT_FALSE(part.Decode(v));
    EXPECT_EQ(v.N, i + 1);
    EXPECT_EQ(part.credit, 0);
  }
  Rep fin;
  ASSERT_FALSE(parts.back().Decode(fin));
  EXPECT_EQ(fin.S, "end");

  // The next frame the producer sees is the next request, not a credit.
  std::thread answer([&] {
    RawMsg next = ReadRaw(*raw, &text);
    EXPECT_EQ(next.Fn, "Raw.Ping") << text;
    (void)raw->WriteText(RawPart(next.Dst, next.ID, "rpc", zjson::Marshal(Rep{"pong", 0}), -1));
  });
  Rep pong;
  EXPECT_FALSE(caller.Call("Raw.Ping", Req{}, pong));
  answer.join();
  EXPECT_EQ(pong.S, "pong");
  raw->CloseNow();
}

// A caller that knows nothing of windows, against a producer that does:
// every part comes at once, in the original form, without a member the
// caller does not know.
TEST(ReplyWindow, ProducerWorksWithACallerThatKnowsNoWindows) {
  auto prod = std::make_shared<Producer>();
  Bench b("onprem", ProducerRegistry(prod));
  auto raw = b.Dial("cloud");
  ASSERT_TRUE(raw);
  constexpr int kParts = 40;  // far more than any window would let through
  prod->fill = 100000;
  ASSERT_FALSE(raw->WriteText(R"({"dst":"0","type":"\"rpc\"","id":"11","fn":"Win.Count","args":{"s":"","n":)" +
                              std::to_string(kParts) + R"(},"more":0})" "\n"));
  for (int i = 1; i <= kParts + 1; ++i) {
    std::string text;
    RawMsg m = ReadRaw(*raw, &text);
    EXPECT_EQ(m.ID, "11");
    EXPECT_EQ(m.More, i <= kParts ? i : -1);
    EXPECT_EQ(text.find("\"window\""), std::string::npos);
    EXPECT_EQ(text.find("\"credit\""), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
  }
  EXPECT_TRUE(WaitFor([&] { return prod->ended.load(); }));
  EXPECT_EQ(prod->sent.load(), kParts);
  raw->CloseNow();
}

}  // namespace
