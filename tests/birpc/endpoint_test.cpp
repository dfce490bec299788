// The endpoint over real TLS websockets through the relay: single and
// streamed replies, unknown functions, expiry, and calls that outlive a
// connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/birpc/endpoint.h"
#include "tests/birpc/req.h"
#include "tests/support/peers.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PeerPair;
using testsupport::WaitFor;

using birpctest::Rep;
using birpctest::Req;

// A gate a handler waits on until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void Wait() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

struct Calc {
  Gate gate;
  std::atomic<bool> partialRefused{false};
  std::atomic<int> zeroArgs{0};

  zerr::Error Echo(const Req& in, Rep& out) {
    if (in.S.empty() && in.N == 0) ++zeroArgs;
    out = in;
    out.N = in.N + 1;
    return {};
  }
  zerr::Error Fail(const Req& r, Rep&) { return zerr::Error::Msg(r.S.empty() ? "boom" : r.S); }
  zerr::Error Slow(const Req& in, Rep& out) {
    gate.Wait();
    out = in;
    return {};
  }
  // Three partial values, the partial side closed, then the final value.
  zerr::Error Three(const Req& in, birpc::Stream<Rep>& s) {
    for (int i = 1; i <= 3; ++i) s.Partial(Rep{in.S, i});
    s.ClosePartial();
    s.Final(Rep{"done", -1});
    return {};
  }
  zerr::Error TwoFinals(const Req&, birpc::Stream<Rep>& s) {
    s.Final(Rep{"first", 1});
    s.Final(Rep{"second", 2});
    return {};
  }
  zerr::Error NoFinal(const Req&, birpc::Stream<Rep>& s) {
    s.Partial(Rep{"only", 1});
    return {};
  }
  zerr::Error Many(const Req& in, birpc::Stream<Rep>& s) {
    for (int i = 1; i <= in.N; ++i) s.Partial(Rep{"p", i});
    s.Final(Rep{"end", 0});
    return {};
  }
  // n partial parts of `size` bytes each, holding at most two queued (as
  // the file services do), then the final value.
  zerr::Error Big(const Req& in, birpc::Stream<Rep>& s) {
    const std::string fill(static_cast<std::size_t>(in.S.size()), 'x');
    for (int i = 1; i <= in.N; ++i) {
      if (!s.WaitUnsent(2) || !s.Partial(Rep{fill, i})) return {};
    }
    s.Final(Rep{"end", in.N});
    return {};
  }
  // n partial parts, every third one larger than a small message (the
  // writer's queue carries those), then the final value.
  zerr::Error Mixed(const Req& in, birpc::Stream<Rep>& s) {
    const std::string large(100 << 10, 'l');
    for (int i = 1; i <= in.N; ++i) {
      if (!s.Partial(Rep{i % 3 == 0 ? large : in.S, i})) return {};
    }
    s.Final(Rep{"end", in.N});
    return {};
  }
  // One partial part, then waits; the rest goes out after the gate opens.
  zerr::Error SlowStream(const Req&, birpc::Stream<Rep>& s) {
    s.Partial(Rep{"before", 1});
    gate.Wait();
    if (!s.Partial(Rep{"after", 2})) partialRefused = true;
    s.Final(Rep{"end", 0});
    return {};
  }
};

std::shared_ptr<birpc::Registry> CalcRegistry(std::shared_ptr<Calc> c) {
  auto reg = birpc::NewRegistry();
  reg->RegisterService("Calc", {birpc::Single("Echo", c, &Calc::Echo), birpc::Single("Fail", c, &Calc::Fail),
                                birpc::Single("Slow", c, &Calc::Slow), birpc::Streamed("Three", c, &Calc::Three),
                                birpc::Streamed("TwoFinals", c, &Calc::TwoFinals),
                                birpc::Streamed("NoFinal", c, &Calc::NoFinal), birpc::Streamed("Many", c, &Calc::Many),
                                birpc::Streamed("SlowStream", c, &Calc::SlowStream),
                                birpc::Streamed("Big", c, &Calc::Big),
                                birpc::Streamed("Mixed", c, &Calc::Mixed)});
  return reg;
}

std::vector<birpc::Reply> Drain(const std::shared_ptr<birpc::ECall>& call) {
  std::vector<birpc::Reply> parts;
  while (auto p = call->Recv()) parts.push_back(std::move(*p));
  return parts;
}

// The one part of a reply, decoded.
Rep OnlyPart(const std::shared_ptr<birpc::ECall>& call) {
  auto parts = Drain(call);
  EXPECT_EQ(parts.size(), 1u);
  Rep r;
  if (parts.size() == 1) {
    EXPECT_FALSE(parts[0].Decode(r));
  }
  return r;
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calc = std::make_shared<Calc>();
    pair = std::make_unique<PeerPair>(CalcRegistry(calc), birpc::NewRegistry(), birpc::EndpointOptions{tick});
  }
  void TearDown() override {
    calc->gate.Open();
    pair.reset();
  }
  std::chrono::milliseconds tick{std::chrono::seconds(120)};
  std::shared_ptr<Calc> calc;
  std::unique_ptr<PeerPair> pair;
  birpc::Endpoint& caller() { return *pair->cloud->ep; }
};

TEST_F(EndpointTest, SingleRepliesAndErrors) {
  Rep out;
  ASSERT_FALSE(caller().Call("Calc.Echo", Req{"a<b>&c", 41}, out));
  EXPECT_EQ(out.S, "a<b>&c");
  EXPECT_EQ(out.N, 42);

  auto err = caller().Call("Calc.Fail", Req{}, out);
  EXPECT_EQ(err.text(), "boom");
  // A peer's answer is never taken for a failure on the way, even one
  // whose text reads like the transport's own.
  for (const char* text : {"Timeout", "Connection closed \n", "rpc channel not ready",
                           "use of closed network connection", "reply queue closed without a part"}) {
    err = caller().Call("Calc.Fail", Req{text, 0}, out);
    EXPECT_EQ(err.text(), text);
    EXPECT_EQ(err.kind(), zerr::Kind::Plain) << text;
    EXPECT_FALSE(err.onTheWay()) << text;
  }

  err = caller().Call("Calc.Nope", Req{}, out);
  EXPECT_EQ(err.text(), "No such function.");
  EXPECT_EQ(caller().PendingCount(), 0u);

  // A request without args reaches the method with a zero request value.
  auto call = caller().CallAsync("Calc.Echo", std::nullopt);
  auto parts = Drain(call);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_FALSE(parts[0].Err);
  EXPECT_EQ(calc->zeroArgs.load(), 1);
}

TEST_F(EndpointTest, StreamedReplies) {
  struct Case {
    const char* fn;
    std::vector<std::int64_t> more;
    std::string finalS;   // expected final value's S, or
    std::string finalErr;  // the final error
  };
  const Case cases[] = {
      {"Calc.Three", {1, 2, 3, -1}, "done", ""},
      {"Calc.TwoFinals", {-1}, "second", ""},
      {"Calc.NoFinal", {1, -1}, "", "Unexpected error while reading file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    auto parts = Drain(caller().CallMulti(c.fn, Req{"x", 0}));
    std::vector<std::int64_t> more;
    for (auto& p : parts) more.push_back(p.More);
    EXPECT_EQ(more, c.more);
    ASSERT_FALSE(parts.empty());
    if (c.finalErr.empty()) {
      Rep r;
      ASSERT_FALSE(parts.back().Decode(r));
      EXPECT_EQ(r.S, c.finalS);
    } else {
      EXPECT_EQ(parts.back().Err.text(), c.finalErr);
    }
  }
  // A Call on a streamed method returns the first part.
  Rep r;
  ASSERT_FALSE(caller().Call("Calc.Three", Req{"first", 0}, r));
  EXPECT_EQ(r.N, 1);
}

// Small messages go out from the thread that sends them when the
// connection is idle, others through the writer's queue. Under many callers
// at once every reply keeps its parts in order, large and small mixed, and
// single replies reach their own callers.
TEST_F(EndpointTest, ConcurrentCallsKeepEveryReplyInOrder) {
  // More callers than it takes for the waiting ones to wake one another.
  constexpr int kThreads = 24, kRounds = 20, kParts = 30;
  std::atomic<int> bad{0};
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; ++t) {
    th.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (t % 2 == 0) {
          auto parts = Drain(caller().CallMulti("Calc.Mixed", Req{"s" + std::to_string(t), kParts}));
          bool ok = parts.size() == kParts + 1;
          for (std::size_t i = 0; ok && i < parts.size(); ++i) {
            Rep v;
            ok = !parts[i].Decode(v) && parts[i].More == (i + 1 == parts.size() ? -1 : std::int64_t(i + 1)) &&
                 v.N == (i + 1 == parts.size() ? kParts : std::int64_t(i + 1));
          }
          if (!ok) ++bad;
        } else {
          Rep out;
          const std::int64_t n = t * 1000 + r;
          if (caller().Call("Calc.Echo", Req{"e", n}, out) || out.N != n + 1) ++bad;
        }
      }
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(EndpointTest, FullDoneQueueFailsTheCallInsteadOfLosingParts) {
  auto call = caller().CallAsync("Calc.Many", zjson::Marshal(Req{"", 5}), zchan::MakeChan<birpc::Reply>(2));
  // Let every part arrive before reading any.
  ASSERT_TRUE(WaitFor([&] { return call->Done->Closed(); }));
  auto parts = Drain(call);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_FALSE(parts[0].Err);
  EXPECT_FALSE(parts[1].Err);
  EXPECT_NE(parts[2].Err.text().find("overflowed"), std::string::npos);
  EXPECT_EQ(caller().PendingCount(), 0u);
}

// A request whose work blocks holds its own task only: meanwhile the same
// connection carries other requests and the serving side's own calls, and
// its reply comes once the work ends.
TEST_F(EndpointTest, BlockedRequestDoesNotHoldTheConnection) {
  auto held = caller().CallAsync("Calc.Slow", zjson::Marshal(Req{"held", 7}));
  ASSERT_TRUE(WaitFor([&] { return calc->gate.waiting.load() == 1; }));
  for (int i = 1; i <= 3; ++i) {
    Rep out;
    ASSERT_FALSE(caller().Call("Calc.Echo", Req{"beside", i}, out));
    EXPECT_EQ(out.N, i + 1);
  }
  Rep back;
  EXPECT_EQ(pair->onprem->ep->Call("Nowhere.Fn", Req{}, back).text(), "No such function.");
  calc->gate.Open();
  EXPECT_EQ(OnlyPart(held).S, "held");
  // Every reply was written: none of them is still held.
  EXPECT_TRUE(WaitFor([&] { return pair->onprem->ep->HeldReplyBytes() == 0; }));
}

class EndpointExpiry : public EndpointTest {
 protected:
  EndpointExpiry() { tick = std::chrono::milliseconds(40); }
};

TEST_F(EndpointExpiry, CallWithoutAnyPartTimesOut) {
  Rep out;
  auto start = std::chrono::steady_clock::now();
  auto err = caller().Call("Calc.Slow", Req{}, out);
  EXPECT_EQ(err.text(), "Timeout");
  EXPECT_EQ(err.kind(), zerr::Kind::Timeout);
  // Never before the second tick after the call began: the ticks run at a
  // fixed rate, so that is more than one tick later (up to two).
  EXPECT_GT(std::chrono::steady_clock::now() - start, tick);
  EXPECT_EQ(caller().PendingCount(), 0u);
}

// A first-part deadline (far below the two-minute expiry here) ends a call
// that has no part by then, and only such a call: a reply that has begun
// runs to its end however long it takes, and calls started outside the
// scope keep the usual expiry.
TEST_F(EndpointTest, FirstPartDeadlineEndsOnlyACallThatHasNoPartYet) {
  const auto bound = 300ms;
  {
    birpc::FirstPartDeadline scope(std::chrono::steady_clock::now() + bound);
    Rep out;
    auto start = std::chrono::steady_clock::now();
    auto err = caller().Call("Calc.Slow", Req{}, out);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.text(), "Timeout");
    EXPECT_GE(took, bound - 5ms);
    EXPECT_LT(took, 30s);
    EXPECT_EQ(caller().PendingCount(), 0u);
  }
  calc->gate.Open();  // its late answer is dropped as a stray
  calc = std::make_shared<Calc>();
  pair = std::make_unique<PeerPair>(CalcRegistry(calc), birpc::NewRegistry(), birpc::EndpointOptions{tick});

  std::shared_ptr<birpc::ECall> stream;
  {
    birpc::FirstPartDeadline scope(std::chrono::steady_clock::now() + bound);
    stream = caller().CallMulti("Calc.SlowStream", Req{"s", 0});
  }
  auto first = stream->Recv();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->Err);
  std::this_thread::sleep_for(2 * bound);  // the deadline passes mid-reply
  calc->gate.Open();
  auto rest = Drain(stream);
  std::vector<std::int64_t> more;
  for (auto& p : rest) {
    EXPECT_FALSE(p.Err) << p.Err.text();
    more.push_back(p.More);
  }
  EXPECT_EQ(more, (std::vector<std::int64_t>{2, -1}));

  // Outside any scope: no bound.
  {
    std::lock_guard lk(calc->gate.mu);
    calc->gate.open = false;
  }
  auto plain = caller().CallMulti("Calc.Slow", Req{"late", 1});
  std::this_thread::sleep_for(2 * bound);
  calc->gate.Open();
  auto parts = Drain(plain);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_FALSE(parts[0].Err) << parts[0].Err.text();
}

// The scope's time bounds the wait for a peer that has not answered. Once a
// call of the scope has had a part, the peer is there: a call its thread
// starts afterwards (a reply continued by a further call) waits as usual,
// also past that time.
TEST_F(EndpointTest, FirstPartDeadlineNoLongerBoundsCallsOnceThePeerAnswered) {
  // Long enough for the first echo to come back on a loaded machine (a
  // sanitizer build under a parallel test run).
  const auto at = std::chrono::steady_clock::now() + 3s;
  birpc::FirstPartDeadline scope(at);
  Rep out;
  ASSERT_FALSE(caller().Call("Calc.Echo", Req{"a", 1}, out));
  std::this_thread::sleep_until(at + 10ms);
  std::thread opener([&] {
    EXPECT_TRUE(WaitFor([&] { return calc->gate.waiting.load() == 1; }));
    calc->gate.Open();
  });
  auto err = caller().Call("Calc.Slow", Req{"b", 2}, out);
  opener.join();
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(out.S, "b");
  EXPECT_EQ(caller().PendingCount(), 0u);
}

TEST_F(EndpointTest, CallMadeBeforeReconnectionIsAnsweredAfterIt) {
  auto call = caller().CallAsync("Calc.Slow", zjson::Marshal(Req{"kept", 7}));
  ASSERT_TRUE(WaitFor([&] { return calc->gate.waiting.load() == 1; }));
  // The serving side's connection is replaced; the reply goes out over the
  // new one and still finds the caller's session.
  pair->DropAndReconnectOnprem();
  calc->gate.Open();
  EXPECT_EQ(OnlyPart(call).S, "kept");
  // Both sides reconnected: calls go on.
  pair->DropAndReconnect();
  Rep e;
  ASSERT_FALSE(caller().Call("Calc.Echo", Req{"again", 1}, e));
  EXPECT_EQ(e.N, 2);
}

TEST_F(EndpointTest, StreamCutByReconnectionIsReportedNotGapped) {
  auto call = caller().CallMulti("Calc.SlowStream", Req{});
  ASSERT_TRUE(WaitFor([&] { return calc->gate.waiting.load() == 1; }));
  pair->DropAndReconnectOnprem();
  calc->gate.Open();
  auto parts = Drain(call);
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts.back().More, -1);
  EXPECT_NE(parts.back().Err.text().find("interrupted"), std::string::npos);
  EXPECT_TRUE(calc->partialRefused.load());
}

}  // namespace

namespace {

// A connection held in memory: reads wait until it is closed, and count.
struct HeldCodec : birpc::Codec {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  std::atomic<int> reads{0};
  zerr::Error Close() override {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
    return {};
  }
  zerr::Error ReadMessage(birpc::Message&) override {
    ++reads;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closed; });
    return zerr::Error::Msg("closed");
  }
  zerr::Error WriteMessage(birpc::Message&) override { return {}; }
};

}  // namespace

// A run serves the connection it started on. The next connection, set while
// the run's reader may not have started yet, is left to the next run: its
// first frames (a handshake reply, say) are not taken by the old reader.
TEST(EndpointRun, ReplacedConnectionIsNotReadByTheOldRun) {
  for (int i = 0; i < 20; ++i) {
    auto first = std::make_shared<HeldCodec>();
    auto next = std::make_shared<HeldCodec>();
    auto ep = birpc::Endpoint::New(first, nullptr);
    std::thread serve([&] { (void)ep->Serve(); });
    // Spin, not sleep: the replacement comes while the run's reader is
    // still starting.
    while (!ep->Serving()) {
    }
    (void)first->Close();
    ep->SetCodec(next);
    WaitFor([&] { return next->reads.load() > 0 || !ep->Serving(); }, 2s);
    EXPECT_EQ(next->reads.load(), 0) << "round " << i;
    (void)next->Close();
    serve.join();
  }
}

namespace {

// How a reply ended for its caller.
struct Outcome {
  bool silent = false;        // no final part within the wait
  bool complete = false;      // a successful final part after every partial part
  bool interrupted = false;   // the final part is the "interrupted" error
  std::string other;          // any other ending
};

// Takes every part of call, waiting at most `wait` for each.
Outcome Collect(const std::shared_ptr<birpc::ECall>& call, int partials, std::chrono::milliseconds wait) {
  Outcome o;
  std::vector<std::int64_t> more;
  for (;;) {
    bool timedOut = false;
    auto p = call->Done->RecvFor(wait, &timedOut);
    if (timedOut) {
      o.silent = true;
      return o;
    }
    if (!p) p = call->Recv();  // a failure kept for Recv
    if (!p) {
      o.other = "queue closed without a final part";
      return o;
    }
    if (p->More != -1) {
      more.push_back(p->More);
      continue;
    }
    if (p->Err) {
      if (p->Err.text() == birpc::kInterrupted) o.interrupted = true;
      else o.other = p->Err.text();
      return o;
    }
    std::vector<std::int64_t> want;
    for (int i = 1; i <= partials; ++i) want.push_back(i);
    if (more == want) o.complete = true;
    else o.other = "success after " + std::to_string(more.size()) + " of " + std::to_string(partials) + " parts";
    return o;
  }
}

}  // namespace

// The serving side's connection is cut by the network (both ends live) at
// points all through a long streamed reply, and redialled. The caller gets
// the "interrupted" error promptly: never a shorter success, never silence
// until its expiry (two ticks of 120 s here).
TEST(EndpointCut, StreamCutAnywhereIsInterruptedNotShortOrSilent) {
  auto calc = std::make_shared<Calc>();
  PeerPair pair(CalcRegistry(calc), birpc::NewRegistry(), birpc::EndpointOptions{}, true);
  auto& caller = *pair.cloud->ep;
  auto& proxy = *pair.proxy;
  constexpr int kParts = 24;
  const Req big{std::string(192 << 10, 'x'), kParts};

  // Uncut, through the proxy: whole, and the reply's size on the wire.
  std::uint64_t before = proxy.Upstream();
  auto whole = Collect(caller.CallMulti("Calc.Big", big), kParts, 30s);
  ASSERT_TRUE(whole.complete) << whole.other;
  const std::uint64_t total = proxy.Upstream() - before;

  const std::uint64_t cuts[] = {1, 4096, total / 10, total / 2, total * 9 / 10, total - 4096, total - 200};
  for (std::uint64_t at : cuts) {
    SCOPED_TRACE("cut after " + std::to_string(at) + " of " + std::to_string(total) + " bytes");
    const int cutsBefore = proxy.Cuts();
    proxy.CutAfter(at);
    auto call = caller.CallMulti("Calc.Big", big);
    ASSERT_TRUE(WaitFor([&] { return proxy.Cuts() > cutsBefore; }, 30s));
    pair.onprem->Reconnect();
    auto o = Collect(call, kParts, 30s);
    EXPECT_FALSE(o.silent);
    EXPECT_TRUE(o.other.empty()) << o.other;
    // Part of the reply never reached the relay: it cannot be whole.
    EXPECT_TRUE(o.interrupted);
  }
  // The connection is whole again: so are the replies.
  auto again = Collect(caller.CallMulti("Calc.Big", big), kParts, 30s);
  EXPECT_TRUE(again.complete) << again.other;
}

// Requests run on a bounded set of tasks. When every task is busy, or no
// thread can be made, a request is answered with an error at once (never
// queued, never the end of the process), and once tasks are free again
// requests are served.
TEST(EndpointTasks, NoFreeTaskIsAnErrorAtOnce) {
  struct Case {
    const char* name;
    std::size_t maxTasks;
    bool failStart;  // thread creation fails
  };
  const Case cases[] = {{"every task busy", 2, false}, {"no thread can be made", 1024, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calc = std::make_shared<Calc>();
    auto failing = std::make_shared<std::atomic<bool>>(false);
    auto starts = std::make_shared<std::atomic<int>>(0);
    birpc::EndpointOptions opts;
    opts.maxTasks = c.maxTasks;
    opts.startThread = [failing, starts](std::function<void()> fn) {
      ++*starts;
      if (failing->load()) return false;
      std::thread(std::move(fn)).detach();
      return true;
    };
    PeerPair pair(CalcRegistry(calc), birpc::NewRegistry(), opts);
    auto& caller = *pair.cloud->ep;

    // Both peers' runs have their reader, writer and timer threads.
    ASSERT_TRUE(WaitFor([&] { return starts->load() >= 6; }));
    std::vector<std::shared_ptr<birpc::ECall>> held;
    if (c.failStart) {
      failing->store(true);
    } else {
      for (std::size_t i = 0; i < c.maxTasks; ++i) held.push_back(caller.CallAsync("Calc.Slow", zjson::Marshal(Req{})));
      ASSERT_TRUE(WaitFor([&] { return calc->gate.waiting.load() == static_cast<int>(c.maxTasks); }));
    }
    Rep out;
    EXPECT_EQ(caller.Call("Calc.Echo", Req{"busy", 1}, out).text(), birpc::kNoTask);

    failing->store(false);
    calc->gate.Open();
    for (auto& h : held) {
      auto parts = Drain(h);
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_FALSE(parts[0].Err);
    }
    ASSERT_FALSE(caller.Call("Calc.Echo", Req{"free", 1}, out));
    EXPECT_EQ(out.S, "free");
  }
}

// However small the pool, a request that comes when no other runs finds a
// task: the reading between requests never holds one a request needs.
TEST(EndpointTasks, OneTaskServesRequestsInTurn) {
  auto calc = std::make_shared<Calc>();
  birpc::EndpointOptions opts;
  opts.maxTasks = 1;
  PeerPair pair(CalcRegistry(calc), birpc::NewRegistry(), opts);
  auto& caller = *pair.cloud->ep;
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    Rep out;
    ASSERT_FALSE(caller.Call("Calc.Echo", Req{"turn", i}, out));
    EXPECT_EQ(out.N, i + 1);
  }
}

namespace {

// A connection in memory whose traffic the test scripts: reads return the
// queued messages, then wait until it is closed; writes are kept, or fail.
struct ScriptCodec : birpc::Codec {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<birpc::Message> inbox;
  std::vector<birpc::Message> written;
  bool closed = false;
  bool failWrites = false;
  bool holdWrites = false;  // writes wait until the connection is closed

  zerr::Error Close() override {
    std::lock_guard lk(mu);
    closed = true;
    cv.notify_all();
    return {};
  }
  zerr::Error ReadMessage(birpc::Message& m) override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closed || !inbox.empty(); });
    if (closed) return zerr::Error::Msg("closed");
    m = std::move(inbox.front());
    inbox.pop_front();
    return {};
  }
  zerr::Error WriteMessage(birpc::Message& m) override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closed || !holdWrites; });
    if (closed || failWrites) return zerr::Error::Msg("write failed");
    birpc::Message copy = m;
    copy.Ticket.reset();
    written.push_back(std::move(copy));
    return {};
  }
  bool Has(std::uint64_t id, const std::function<bool(const birpc::Message&)>& pred) {
    std::lock_guard lk(mu);
    for (auto& m : written)
      if (m.ID == id && pred(m)) return true;
    return false;
  }
};

// A request as the peer would send it, for a scripted connection.
birpc::Message ScriptRequest(const char* func, const char* args, std::uint64_t id) {
  birpc::Message req;
  req.Func = func;
  req.Args = args;
  req.Dst = 5;
  req.ID = id;
  req.Type = "rpc";
  return req;
}

}  // namespace

// A single reply whose write fails is not lost with its connection: it is
// owed to the next one and goes out there, once.
TEST(EndpointCut, SingleReplyLostOnTheWayGoesOutOverTheNextConnection) {
  auto calc = std::make_shared<Calc>();
  auto first = std::make_shared<ScriptCodec>();
  first->failWrites = true;
  first->inbox.push_back(ScriptRequest("Calc.Echo", R"({"s":"x","n":4})", 91));
  auto ep = birpc::Endpoint::New(first, CalcRegistry(calc));
  std::thread t1([&] { (void)ep->Serve(); });
  t1.join();  // ends with the failed write

  auto second = std::make_shared<ScriptCodec>();
  ep->SetCodec(second);
  std::thread t2([&] { (void)ep->Serve(); });
  auto isReply = [](const birpc::Message& m) { return m.More == -1 && m.Result && *m.Result == R"({"s":"x","n":5})"; };
  EXPECT_TRUE(WaitFor([&] { return second->Has(91, isReply); }, 5s));
  std::this_thread::sleep_for(100ms);
  (void)second->Close();
  t2.join();
  std::lock_guard lk(second->mu);
  EXPECT_EQ(std::count_if(second->written.begin(), second->written.end(), isReply), 1);
  EXPECT_EQ(ep->HeldReplyBytes(), 0u) << "a reply's copy is still counted";
}

// The final part of a streamed reply went out shortly before its connection
// failed, so it is followed up by the "interrupted" error over the next one.
// When that next connection fails too before the follow-up is written, the
// follow-up still goes out over the connection after it: the caller, whose
// final part may have been lost, is not left waiting for its expiry.
TEST(EndpointCut, FollowUpOfASuspectFinalSurvivesASecondCut) {
  auto calc = std::make_shared<Calc>();
  auto first = std::make_shared<ScriptCodec>();
  first->inbox.push_back(ScriptRequest("Calc.Three", R"({"s":"x","n":0})", 77));
  auto ep = birpc::Endpoint::New(first, CalcRegistry(calc));
  auto serve = [&] { (void)ep->Serve(); };

  std::thread t1(serve);
  ASSERT_TRUE(WaitFor([&] { return first->Has(77, [](auto& m) { return m.More == -1 && m.Result; }); }));
  (void)first->Close();
  t1.join();

  auto second = std::make_shared<ScriptCodec>();
  second->failWrites = true;
  ep->SetCodec(second);
  // The follow-up is tried over the second connection; its write fails and
  // that run ends.
  std::thread t2(serve);
  t2.join();

  auto third = std::make_shared<ScriptCodec>();
  ep->SetCodec(third);
  std::thread t3(serve);
  EXPECT_TRUE(WaitFor(
      [&] { return third->Has(77, [](auto& m) { return m.More == -1 && m.Err && m.Err->Msg == birpc::kInterrupted; }); },
      5s));
  (void)third->Close();
  t3.join();
}

// A connection whose writes do not get through holds a call started under a
// first-part deadline no longer than that deadline: the caller hears
// "Timeout" while the write is still stuck.
TEST(EndpointCut, FirstPartDeadlineHoldsWhileTheConnectionIsStuck) {
  auto codec = std::make_shared<ScriptCodec>();
  codec->holdWrites = true;
  auto ep = birpc::Endpoint::New(codec, nullptr);
  std::thread serve([&] { (void)ep->Serve(); });
  ASSERT_TRUE(WaitFor([&] { return ep->Serving(); }));
  auto call = std::async(std::launch::async, [&] {
    birpc::FirstPartDeadline scope(std::chrono::steady_clock::now() + 200ms);
    Rep out;
    return ep->Call("Calc.Echo", Req{"stuck", 1}, out).text();
  });
  const bool ended = call.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the call waits for the stuck write";
  (void)codec->Close();
  EXPECT_EQ(call.get(), "Timeout");
  serve.join();
}

// Once Serve has returned, none of its threads holds the endpoint, so its
// owner may tear down what the endpoint uses at once. The threads here stay
// a while after their work before they let go of what they were given.
TEST(EndpointRun, ServeReturnsOnlyOnceItsThreadsLetGoOfTheEndpoint) {
  auto calc = std::make_shared<Calc>();
  auto codec = std::make_shared<ScriptCodec>();
  for (std::uint64_t id = 1; id <= 8; ++id) codec->inbox.push_back(ScriptRequest("Calc.Echo", R"({"s":"x","n":1})", id));
  birpc::EndpointOptions opts;
  opts.startThread = [](std::function<void()> fn) {
    std::thread([fn = std::move(fn)]() mutable {
      fn();
      std::this_thread::sleep_for(100ms);
      fn = nullptr;
    }).detach();
    return true;
  };
  auto ep = birpc::Endpoint::New(codec, CalcRegistry(calc), opts);
  std::thread serve([&] { (void)ep->Serve(); });
  ASSERT_TRUE(WaitFor([&] {
    for (std::uint64_t id = 1; id <= 8; ++id)
      if (!codec->Has(id, [](auto& m) { return m.More == -1 && m.Result; })) return false;
    return true;
  }));
  (void)codec->Close();
  serve.join();
  EXPECT_EQ(ep.use_count(), 1);
}
