// The websocket connection's write side against a peer that stops reading:
// the stall limit ends a stuck data write, the control frames waiting
// beside it fail with it, a close frame is bounded, and closing the codec
// while a writer and pings are on their way ends them all (this binary also
// runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "pkg/birpc/endpoint.h"
#include "pkg/birpc/message.h"
#include "pkg/birpc/registry.h"
#include "pkg/birpc/wetsock/codec.h"
#include "pkg/birpc/wetsock/conn.h"
#include "pkg/birpc/wetsock/tls_buffers.h"
#include "pkg/httpx/textframes.h"
#include "pkg/httpx/websocket.h"
#include "tests/support/peers.h"
#include "tests/support/tls.h"
#include "tests/support/wsserver.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Accepts one websocket on 127.0.0.1 (port chosen at run time) and then
// reads nothing until it goes.
class DeafPeer {
 public:
  DeafPeer() {
    th_ = std::thread([this] {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acc_.accept(s, ec);
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept(ec);
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return quit_; });
    });
  }
  ~DeafPeer() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(acc_.local_endpoint().port()) + "/"; }

 private:
  asio::io_context ioc_;
  tcp::acceptor acc_{ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::thread th_;
};

// The client side's network thread.
struct Net {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::thread th{[this] { ioc.run(); }};
  ~Net() {
    work.reset();
    ioc.stop();
    th.join();
  }
};

// A plain websocket connection over loopback: the dialled side and the
// accepted one (either null when the connection could not be made).
std::pair<std::shared_ptr<wetsock::Conn>, std::shared_ptr<wetsock::Conn>> PlainPair(Net& net) {
  tcp::acceptor acc(net.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::promise<std::shared_ptr<wetsock::Conn>> accepted;
  std::thread server([&] {
    tcp::socket s(asio::make_strand(net.ioc));
    boost::system::error_code ec;
    acc.accept(s, ec);
    auto ws = std::make_unique<wetsock::PlainWs>(std::move(s));
    if (!ec) ws->accept(ec);
    accepted.set_value(ec ? nullptr : wetsock::FromPlain(std::move(ws)));
  });
  auto client = wetsock::Dial(net.ioc, "ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/");
  server.join();
  if (!client) ADD_FAILURE() << client.error().text();
  return {client ? *client : nullptr, accepted.get_future().get()};
}

std::shared_ptr<wetsock::Conn> DialDeaf(Net& net, const DeafPeer& peer) {
  wetsock::DialOptions o;
  o.writeStall = std::chrono::milliseconds(300);
  o.writeBufferSize = 16 << 10;
  auto c = wetsock::Dial(net.ioc, peer.Url(), o);
  if (!c) {
    ADD_FAILURE() << c.error().text();
    return nullptr;
  }
  return *c;
}

// A message far larger than what a connection buffers.
const std::string& Big() {
  static const std::string big(32 << 20, 'x');
  return big;
}

}  // namespace

TEST(WetsockStall, StuckWriteEndsAndTakesTheControlFramesBesideIt) {
  struct Case {
    const char* name;
    bool closeFrame;  // a bounded close frame while the write is stuck
  } cases[] = {{"the stall limit ends it", false}, {"a close frame without answer ends it", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DeafPeer peer;
    Net net;
    auto conn = DialDeaf(net, peer);
    ASSERT_TRUE(conn);
    // Messages handed over without waiting, the first larger than what the
    // peer buffers and the next behind it, fail with the stuck write, once
    // each (a waited-for write queues behind them).
    std::promise<zerr::Error> bigErr, queuedErr;
    conn->WriteAsync({Big()}, true, [&](zerr::Error err) { bigErr.set_value(std::move(err)); });
    conn->WriteAsync({"queued"}, false, [&](zerr::Error err) { queuedErr.set_value(std::move(err)); });
    zerr::Error werr;
    std::thread w([&] { werr = conn->WriteBinary(Big()); });
    std::mutex mu;
    std::condition_variable cv;
    int pings = 0;
    for (int i = 0; i < 3; ++i)
      conn->PingAsync("p", [&](zerr::Error) {
        std::lock_guard lk(mu);
        ++pings;
        cv.notify_all();
      });
    if (tc.closeFrame) {
      auto cerr = conn->CloseFrame(1000, "bye", std::chrono::milliseconds(100));
      EXPECT_EQ(cerr.text(), "websocket close: no answer within 100 ms");
    }
    w.join();
    ASSERT_TRUE(werr);
    if (!tc.closeFrame) {
      EXPECT_EQ(werr.text(), "websocket write: no progress for 300 ms");
    }
    {
      // Each ping reports once, written or failed.
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return pings == 3; });
    }
    EXPECT_TRUE(bigErr.get_future().get());
    EXPECT_TRUE(queuedErr.get_future().get());
    EXPECT_EQ(conn->Backlog(), 0u);
    // Everything later fails at once.
    EXPECT_TRUE(conn->WriteText("late"));
    EXPECT_TRUE(conn->Ping("late"));
  }
}

// Messages handed over with WriteAsync and written with Write from several
// threads at once leave each thread in the order it handed them over, and
// the peer's ReadEach sees every one of them, then its end once.
TEST(WetsockQueue, MixedWritesKeepTheirOrderAndReadEachSeesThemAll) {
  constexpr int kThreads = 4, kEach = 300;
  Net net;
  auto [clientConn, peerConn] = PlainPair(net);
  std::shared_ptr<wetsock::Conn> client = clientConn, peer = peerConn;
  ASSERT_TRUE(client && peer);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<int>> got(kThreads);
  int ends = 0;
  zerr::Error endErr;
  peer->ReadEach(
      [&](std::string_view msg, bool) {
        auto colon = msg.find(':');
        std::lock_guard lk(mu);
        got[std::stoul(std::string(msg.substr(0, colon)))].push_back(std::stoi(std::string(msg.substr(colon + 1))));
        cv.notify_all();
        return true;
      },
      [&](zerr::Error err) {
        std::lock_guard lk(mu);
        ++ends;
        endErr = std::move(err);
        cv.notify_all();
      });

  std::atomic<int> asyncDone{0}, failed{0};
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; ++t)
    th.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string msg = std::to_string(t) + ":" + std::to_string(i);
        // Runs of handed-over messages with a waited-for write between them,
        // of one piece or of more than a message holds in place (its list
        // of pieces then on the heap).
        if (i % 14 == 6) {
          if (client->WriteText(msg)) ++failed;
        } else if (i % 14 == 13) {
          const std::string n = std::to_string(i);
          const std::string_view v(n);
          // Up to five pieces besides an empty one: more than a message
          // holds in place from i = 100 on.
          if (client->Write({std::to_string(t), "", ":", v.substr(0, 1), v.substr(1, 1), v.substr(2)})) ++failed;
        } else {
          client->WriteAsync({std::to_string(t), ":", std::to_string(i)}, false, [&](zerr::Error err) {
            if (err) ++failed;
            ++asyncDone;
          });
        }
      }
    });
  for (auto& x : th) x.join();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] {
      for (auto& g : got)
        if (g.size() < kEach) return false;
      return true;
    }));
  }
  // Each handed-over message reports once (its report may trail its arrival).
  const int handed = kThreads * (kEach - kEach / 7);
  (void)testsupport::WaitFor([&] { return asyncDone.load() >= handed; }, std::chrono::seconds(20));
  EXPECT_EQ(asyncDone.load(), handed);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(client->Backlog(), 0u);
  for (std::size_t t = 0; t < kThreads; ++t) {
    std::vector<int> want(kEach);
    std::iota(want.begin(), want.end(), 0);
    std::lock_guard lk(mu);
    EXPECT_EQ(got[t], want) << "thread " << t;
  }
  client->CloseNow();
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return ends > 0; }));
  EXPECT_EQ(ends, 1);
  EXPECT_TRUE(endErr);
}

// The codec's reading with a taker: the small messages it takes are handed
// to it on the connection's strand in the order they came and never come
// back; the first one it declines (by its content, or one too large to be
// offered) is what the read returns, and the next read goes on after it.
TEST(WetsockQueue, ReadTakingHandsOverSmallMessagesInOrderAndReturnsTheFirstDeclined) {
  Net net;
  auto [clientConn, peerConn] = PlainPair(net);
  std::shared_ptr<wetsock::Conn> client = clientConn, peer = peerConn;
  ASSERT_TRUE(client && peer);
  auto reader = wetsock::NewCodec(peer);

  const std::string large(wetsock::codec::kTakeMax + 1, 'l');
  // Replies (ID) in the order sent; the taker declines requests and
  // anything whose result says "keep".
  struct Case {
    std::uint64_t id;
    const char* func;    // a request when set
    std::string result;  // JSON text of the result
    bool taken;
  };
  const Case cases[] = {
      {11, "", "\"a\"", true},      {12, "", "\"b\"", true},  {13, "Svc.Fn", "", false},
      {14, "", "\"c\"", true},      {15, "", "\"keep\"", false}, {16, "", "\"" + large + "\"", false},
      {17, "", "\"d\"", true},      {18, "Svc.Fn", "", false},
  };
  auto writer = wetsock::NewCodec(client);
  for (const auto& c : cases) {
    birpc::Message m;
    m.ID = c.id;
    m.Func = c.func;
    if (!c.result.empty()) m.Result = c.result;
    m.More = -1;
    ASSERT_FALSE(writer->WriteMessage(m));
  }

  std::vector<std::uint64_t> taken;  // only touched by the taker, while the read waits
  auto take = [&](birpc::Message& m) {
    if (m.IsRequest() || m.Result == "\"keep\"") return false;
    taken.push_back(m.ID);
    return true;
  };
  std::vector<std::uint64_t> returned;
  for (std::size_t declined = 0; declined < 4; ++declined) {
    birpc::Message m;
    ASSERT_FALSE(reader->ReadMessageTaking(m, take));
    returned.push_back(m.ID);
    if (m.ID == 16) {
      ASSERT_TRUE(m.Result);
      EXPECT_EQ(*m.Result, "\"" + large + "\"");
    }
  }
  EXPECT_EQ(taken, (std::vector<std::uint64_t>{11, 12, 14, 17}));
  EXPECT_EQ(returned, (std::vector<std::uint64_t>{13, 15, 16, 18}));

  // The read fails as any other once the connection goes.
  client->CloseNow();
  birpc::Message m;
  EXPECT_TRUE(reader->ReadMessageTaking(m, take));
}

// Closing the codec (what resetting the endpoint's codec does, without the
// endpoint's write lock) while a writer and pings are on their way.
TEST(WetsockStall, ClosingTheCodecEndsAWriterAndPingsOnTheirWay) {
  for (int delayMs : {0, 5, 20}) {
    SCOPED_TRACE(delayMs);
    DeafPeer peer;
    Net net;
    auto codec = wetsock::NewCodec(DialDeaf(net, peer));
    ASSERT_TRUE(codec->WS());
    std::thread w([&] {
      for (;;) {
        birpc::Message m;
        m.Func = "x";
        m.Args = std::string(1 << 20, 'a');
        if (codec->WriteMessage(m)) return;
      }
    });
    std::atomic<int> pinged{0};
    std::thread p([&] {
      for (int i = 0; i < 20; ++i) {
        auto ws = codec->WS();
        if (!ws) return;
        ws->PingAsync("z", [&](zerr::Error) { ++pinged; });
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    (void)codec->Close();
    w.join();
    p.join();
    EXPECT_FALSE(codec->WS());
  }
}

namespace {

// Accepts one websocket on 127.0.0.1 and writes requests for a function
// nobody serves, each with a long type that its answer carries back,
// reading nothing, until a write fails or all are written.
class FloodPeer {
 public:
  explicit FloodPeer(int requests) {
    th_ = std::thread([this, requests] {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acc_.accept(s, ec);
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept(ec);
      for (int i = 1; i <= requests && !ec; ++i) {
        birpc::Message m;
        m.Func = "Nobody.Serves";
        m.ID = static_cast<std::uint64_t>(i);
        m.Type = std::string(1024, 't');
        ws.write(asio::buffer(birpc::MarshalMessage(m)), ec);
      }
    });
  }
  ~FloodPeer() { th_.join(); }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(acc_.local_endpoint().port()) + "/"; }

 private:
  asio::io_context ioc_;
  tcp::acceptor acc_{ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread th_;
};

// The websocket codec, noting the most bytes its connection held not yet
// written each time a message was handed over without waiting.
class BacklogWatch final : public birpc::Codec {
 public:
  explicit BacklogWatch(std::shared_ptr<wetsock::Conn> ws) : ws_(ws), inner_(wetsock::NewCodec(std::move(ws))) {}
  zerr::Error Close() override { return inner_->Close(); }
  zerr::Error ReadMessage(birpc::Message& m) override { return inner_->ReadMessage(m); }
  zerr::Error ReadMessageTaking(birpc::Message& m, const std::function<bool(birpc::Message&)>& take) override {
    return inner_->ReadMessageTaking(m, take);
  }
  zerr::Error WriteMessage(birpc::Message& m) override { return inner_->WriteMessage(m); }
  bool WriteMessageAsync(birpc::Message& m, std::size_t backlog, std::function<void(zerr::Error)> done) override {
    const bool taken = inner_->WriteMessageAsync(m, backlog, std::move(done));
    std::size_t now = ws_->Backlog(), seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    return taken;
  }
  std::atomic<std::size_t> most{0};

 private:
  std::shared_ptr<wetsock::Conn> ws_;
  std::shared_ptr<wetsock::codec> inner_;
};

}  // namespace

// A peer that sends requests and never reads their answers: the answers
// the reading thread writes wait in a bounded queue (the reading stops
// while it is full) rather than pile up on the connection until the stall
// limit ends it.
TEST(WetsockStall, AnswersToAPeerThatDoesNotReadStayBounded) {
  FloodPeer peer(40000);  // some 40 MiB of answers, far beyond what the sockets buffer
  Net net;
  wetsock::DialOptions o;
  o.writeStall = std::chrono::milliseconds(300);
  o.writeBufferSize = 16 << 10;
  auto ws = wetsock::Dial(net.ioc, peer.Url(), o);
  ASSERT_TRUE(ws) << ws.error().text();
  auto watch = std::make_shared<BacklogWatch>(*ws);
  auto ep = birpc::Endpoint::New(watch, birpc::NewRegistry());
  EXPECT_TRUE(ep->Serve());
  (void)ep->CloseCodec();
  EXPECT_LE(watch->most.load(), std::size_t{1} << 20);
}

namespace {

// A dialled TLS connection to a stock Beast TLS websocket (the stand-in
// hub's listener) whose handler reads every message, counting them, until
// the client's close.
struct TlsPeer {
  explicit TlsPeer(std::string dir) : dir_(std::move(dir)), pki(testsupport::MakeTestPki(dir_)) {}
  ~TlsPeer() {
    server.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  asio::awaitable<void> Serve(std::shared_ptr<testsupport::WsConn> c) {
    auto [aec] = co_await c->ws.async_accept(c->req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    c->ws.read_message_max(64 << 20);
    for (;;) {
      boost::beast::flat_buffer in;
      auto [ec, n] = co_await c->ws.async_read(in, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        closedNormally = ec == websocket::error::closed;
        co_return;
      }
      bytes += n;
      ++messages;
    }
  }
  std::string dir_;
  testsupport::TestPki pki;
  std::atomic<int> messages{0};
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> closedNormally{false};
  testsupport::WsServer server{pki, [this](std::shared_ptr<testsupport::WsConn> c) { return Serve(std::move(c)); }};
};

std::shared_ptr<wetsock::Conn> DialTls(Net& net, TlsPeer& peer) {
  wetsock::DialOptions o;
  o.caFile = peer.pki.caFile;
  auto c = wetsock::Dial(net.ioc, "wss://127.0.0.1:" + std::to_string(peer.server.port()) + "/", o);
  if (!c) {
    ADD_FAILURE() << c.error().text();
    return nullptr;
  }
  return *c;
}

// Written and failed messages, counted by their callbacks.
struct Outcomes {
  std::atomic<int> ok{0}, failed{0};
};
auto CountInto(std::shared_ptr<Outcomes> o) {
  return [o = std::move(o)](zerr::Error err) { (err ? o->failed : o->ok)++; };
}

// A TLS connection to a peer that counts what it reads, and a message of
// 100 KiB to send over it.
class WetsockTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = DialTls(net, peer);
    ASSERT_TRUE(ws);
  }
  Net net;
  TlsPeer peer{testsupport::MakeTempDir("wetsock-tls")};
  std::shared_ptr<wetsock::Conn> ws;
  const std::string m = std::string(100 << 10, 'm');
};

}  // namespace

// Messages queued behind each other go to the socket together; a close
// frame sent right after them (it goes out beside the data, not behind the
// queue) takes what was collected along and is answered at once, and every
// message reported written reached the peer.
TEST_F(WetsockTls, CloseRightAfterQueuedMessagesDeliversThemAll) {
  // The callbacks hold the counters: a callback that comes after a failed
  // wait below must not write into a finished test.
  auto counts = std::make_shared<Outcomes>();
  auto& [ok, failed] = *counts;
  for (int i = 0; i < 3; ++i) ws->WriteAsync({m}, true, CountInto(counts));
  const auto t0 = std::chrono::steady_clock::now();
  auto err = ws->CloseFrame(1000, "bye", std::chrono::seconds(10));
  EXPECT_FALSE(err) << err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(testsupport::WaitFor([&] { return peer.closedNormally.load(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(testsupport::WaitFor([&] { return ok.load() + failed.load() == 3; }, std::chrono::seconds(10)));
  EXPECT_GE(ok.load(), 1);
  EXPECT_EQ(peer.messages.load(), ok.load());
}

// A burst of small messages goes out in pieces; a close frame sent in the
// middle of it takes what was collected along, and exactly the messages
// reported written reached the peer.
TEST_F(WetsockTls, CloseInABurstOfSmallMessagesDeliversThoseReportedWritten) {
  constexpr int kMessages = 400;
  const std::string small(1 << 10, 's');
  auto counts = std::make_shared<Outcomes>();
  auto& [ok, failed] = *counts;
  std::thread closer;
  for (int i = 0; i < kMessages; ++i) {
    ws->WriteAsync({small}, true, CountInto(counts));
    if (i == kMessages / 2)
      closer = std::thread([&] {
        auto err = ws->CloseFrame(1000, "bye", std::chrono::seconds(10));
        EXPECT_FALSE(err) << err.text();
      });
  }
  closer.join();
  EXPECT_TRUE(testsupport::WaitFor([&] { return peer.closedNormally.load(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(testsupport::WaitFor([&] { return ok.load() + failed.load() == kMessages; }, std::chrono::seconds(10)));
  EXPECT_GE(ok.load(), 1);
  EXPECT_EQ(peer.messages.load(), ok.load());
}

// A message counts as written only once its bytes left the connection,
// and soon after they did, not when the whole queue has gone.
TEST_F(WetsockTls, WrittenMeansSentAndComesSoon) {
  constexpr int kMessages = 60;
  std::atomic<int> peerAtFirstDone{-1}, done{0};
  for (int i = 0; i < kMessages; ++i)
    ws->WriteAsync({m}, true, [&, i](zerr::Error err) {
      EXPECT_FALSE(err) << err.text();
      if (i == 0) peerAtFirstDone = peer.messages.load();
      ++done;
    });
  ASSERT_TRUE(testsupport::WaitFor([&] { return done.load() == kMessages; }, std::chrono::seconds(30)));
  // The peer cannot have read more than was sent when the first message
  // was reported: that message and at most one batch behind it.
  EXPECT_LE(peerAtFirstDone.load(), 6);
  EXPECT_EQ(ws->Backlog(), 0u);
  EXPECT_TRUE(testsupport::WaitFor([&] { return peer.messages.load() == kMessages; }, std::chrono::seconds(30)));
}

// Writers on several threads that each hand over a message only while the
// connection's backlog is within a bound never pass it by more than one
// message together: the look and the count are one step.
TEST_F(WetsockTls, WriteWithinABoundHoldsAcrossThreads) {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> most{0};
  std::atomic<int> sent{0}, written{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&] {
      while (!stop) {
        if (ws->WriteAsyncWithin({m}, true, 0, [&](zerr::Error err) {
              EXPECT_FALSE(err) << err.text();
              ++written;
            }))
          ++sent;
        std::size_t b = ws->Backlog(), cur = most.load();
        while (b > cur && !most.compare_exchange_weak(cur, b)) {
        }
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_LE(most.load(), m.size());
  EXPECT_TRUE(testsupport::WaitFor([&] { return written.load() == sent.load(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(testsupport::WaitFor([&] { return peer.messages.load() == sent.load(); }, std::chrono::seconds(30)));
}

// Connections that are kept hold their TLS record buffers: the TLS stream is
// found under each layer the dialer and the hub put over it, and a stream
// without TLS is left as it is.
TEST(WetsockTlsBuffers, FoundUnderEveryLayer) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  const auto released = [](SSL* ssl) { return (::SSL_get_mode(ssl) & SSL_MODE_RELEASE_BUFFERS) != 0; };

  wetsock::TlsWs dialed(ioc, ctx);
  ASSERT_TRUE(released(dialed.next_layer().native_handle()));
  wetsock::KeepTlsBuffers(dialed);
  EXPECT_FALSE(released(dialed.next_layer().native_handle()));

  boost::beast::websocket::stream<httpx::TextAsBinary<httpx::TlsStream>> hubSide(
      httpx::TextAsBinary<httpx::TlsStream>(httpx::TlsStream(boost::beast::tcp_stream(ioc), ctx)));
  SSL* hubSsl = hubSide.next_layer().next_layer().native_handle();
  ASSERT_TRUE(released(hubSsl));
  wetsock::KeepTlsBuffers(hubSide);
  EXPECT_FALSE(released(hubSsl));

  boost::beast::websocket::stream<boost::beast::tcp_stream> plain(ioc);
  wetsock::KeepTlsBuffers(plain);  // compiles, and does nothing
  static_assert(wetsock::HasTls<wetsock::TlsWs>() && wetsock::HasTls<decltype(hubSide)>());
  static_assert(!wetsock::HasTls<decltype(plain)>());
}
