#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <mutex>
#include <regex>

#include "pkg/httpx/server.h"
#include "pkg/httpx/websocket.h"
#include "pkg/zyltunnel/share/httpserver.h"
#include "pkg/zyltunnel/share/signals.h"
#include "pkg/zyltunnel/share/stream.h"
#include "pkg/zyltunnel/share/testnet.h"
#include "pkg/zyltunnel/share/tunnel.h"
#include "pkg/zyltunnel/share/wsconn.h"
#include "tests/support/sanitizer.h"

namespace share {
namespace {

using namespace testnet;

struct Lines {
  std::mutex mu;
  std::vector<std::string> got;
  LogCapture cap{[this](std::string_view l) {
    std::lock_guard g(mu);
    got.emplace_back(l);
  }};
  bool Has(const std::string& s) {
    std::lock_guard g(mu);
    for (const auto& l : got)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  bool WaitFor(const std::string& s) {
    for (int i = 0; i < 2000; ++i) {
      if (Has(s)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Has(s);
  }
  std::string All() {
    std::lock_guard g(mu);
    std::string s;
    for (const auto& l : got) s += l;
    return s;
  }
};

// A connected pair of loopback TCP sockets.
std::pair<int, int> TcpPair() {
  int port = 0;
  int l = Listen(&port);
  int a = Connect(port);
  int b = ::accept(l, nullptr, nullptr);
  ::close(l);
  timeval tv{20, 0};
  ::setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return {a, b};
}

// Records the order of closes of the streams it wraps.
struct Recorded final : Stream {
  Recorded(std::string n, int fd, std::vector<std::string>* closes, std::mutex* closesMu)
      : name(std::move(n)), s(fd), log(closes), mu(closesMu) {}
  zerr::Result<std::size_t> Read(char* b, std::size_t n) override { return s.Read(b, n); }
  zerr::Error Write(std::string_view d) override { return s.Write(d); }
  zerr::Error Close() override {
    std::lock_guard g(*mu);
    log->push_back(name);
    return s.Close();
  }
  zerr::Error CloseWrite() override { return s.CloseWrite(); }
  std::string name;
  FdStream s;
  std::vector<std::string>* log;
  std::mutex* mu;
};

TEST(PipeCopy, EachEndTravelsOnItsOwnAndCountsEachWay) {
  for (bool closeSource : {true, false}) {
    SCOPED_TRACE(closeSource ? "source side ends first" : "destination side ends first");
    auto [outerA, innerA] = TcpPair();
    auto [innerB, outerB] = TcpPair();
    std::vector<std::string> closes;
    std::mutex mu;
    Recorded src("src", innerA, &closes, &mu), dst("dst", innerB, &closes, &mu);
    auto done = std::async(std::launch::async, [&] { return Pipe(src, dst); });
    SendAll(outerA, "hello");
    EXPECT_EQ(RecvN(outerB, 5), "hello");
    int first = closeSource ? outerA : outerB, second = closeSource ? outerB : outerA;
    ::shutdown(first, SHUT_WR);
    // The other end reads the end, and may still answer.
    EXPECT_TRUE(AtEof(second));
    SendAll(second, "world!");
    EXPECT_EQ(RecvN(first, 6), "world!");
    EXPECT_TRUE(closes.empty());
    ::shutdown(second, SHUT_WR);
    auto [sent, received] = done.get();
    EXPECT_EQ(sent + received, 11);
    EXPECT_TRUE(AtEof(first));
    EXPECT_EQ(closes, (std::vector<std::string>{"src", "dst"}));
    ::close(outerA);
    ::close(outerB);
  }
}

// A failure on one side is not passed on as an end: the other side is
// reset.
TEST(PipeCopy, AFailedSideResetsTheOther) {
  auto [outerA, innerA] = TcpPair();
  auto [innerB, outerB] = TcpPair();
  FdStream src(innerA), dst(innerB);
  auto done = std::async(std::launch::async, [&] { return Pipe(src, dst); });
  SendAll(outerA, "hello");
  EXPECT_EQ(RecvN(outerB, 5), "hello");
  linger lg{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(outerA, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(outerA);
  done.get();
  char c;
  EXPECT_EQ(::recv(outerB, &c, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(outerB);
}


// Caps the address space a little above what the process maps now, so that
// no new thread can get its stack (the process stands for one that has run
// out of threads or memory).
void NoRoomForThreads() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  unsigned long vmKb = 0;
  for (char line[256]; f && std::fgets(line, sizeof line, f);)
    if (std::sscanf(line, "VmSize: %lu kB", &vmKb) == 1) break;
  if (f) std::fclose(f);
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = (vmKb + 2048) * 1024;
  ::setrlimit(RLIMIT_AS, &lim);
}

// True when the peer ended the stream (not on a time-out).
bool Ended(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Without a thread to spare, a piped pair and a newly accepted connection
// are closed; the process goes on. Each runs in a child process.
[[noreturn]] void PipeWithoutThreads() {
  auto [outerA, innerA] = TcpPair();
  auto [innerB, outerB] = TcpPair();
  FdStream src(innerA), dst(innerB);
  NoRoomForThreads();
  Pipe(src, dst);
  std::_Exit(Ended(outerA) && Ended(outerB) ? 0 : 1);
}

[[noreturn]] void AcceptWithoutThreads() {
  Logger log("client");
  Remote r{"127.0.0.1", "0", "db.internal", "5432", false, false};
  TCPProxy proxy(log, [] { return std::shared_ptr<ChannelOpener>(); }, 0, r);
  if (proxy.Start(std::make_shared<Cancel>())) std::_Exit(2);
  NoRoomForThreads();
  int c = Connect(proxy.Port());
  bool closed = Ended(c);
  ::close(c);
  std::_Exit(closed ? 0 : 1);
}

TEST(PipeCopy, NoThreadToSpareClosesTheConnection) {
  if (testsupport::kSanitized) GTEST_SKIP() << "the sanitizers' own mappings defeat the address-space cap";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(PipeWithoutThreads(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(AcceptWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

// An incoming channel whose accepted stream is one end of a TCP pair; the
// test holds the other end as the SSH peer would.
struct FakeChannel final : NewChannel {
  std::string data;
  bool failAccept = false;
  int peer = -1;
  std::string ExtraData() const override { return data; }
  zerr::Result<std::shared_ptr<Stream>> Accept() override {
    if (failAccept) return zerr::Fail(zerr::Error::Msg("channel gone"));
    auto [a, b] = TcpPair();
    peer = a;
    return std::make_shared<FdStream>(b);
  }
  zerr::Error Reject(std::uint32_t, std::string_view) override { return {}; }
};

TEST(ConnectingSide, AcceptThenDialThenPipe) {
  Lines lines;
  Logger log("server");
  log.SetDebug(true);
  ConnStats stats;
  EchoServer echo;
  {
    FakeChannel ch;
    auto clog = log.Fork("conn#{}", stats.New());
    auto done = std::async(std::launch::async,
                           [&] { HandleTCPStream(clog, stats, ch, echo.target()); });
    ASSERT_TRUE(lines.WaitFor("conn#1: [1/1]: Open"));
    SendAll(ch.peer, "ping");
    EXPECT_EQ(RecvN(ch.peer, 4), "ping");
    ::shutdown(ch.peer, SHUT_WR);
    done.get();
    ::close(ch.peer);
    EXPECT_TRUE(lines.Has("server: conn#1: [0/1]: Close (sent 4 B received 4 B)")) << lines.All();
  }
  {
    FakeChannel ch;
    int port = FreePort();
    HandleTCPStream(log.Fork("conn#{}", stats.New()), stats, ch, "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(lines.Has("server: conn#2: Remote failed (dial tcp 127.0.0.1:" + std::to_string(port) +
                          ": connect: connection refused)"))
        << lines.All();
    EXPECT_TRUE(AtEof(ch.peer));  // the channel is closed
    ::close(ch.peer);
  }
  {
    FakeChannel ch;
    ch.failAccept = true;
    HandleTCPStream(log.Fork("conn#{}", stats.New()), stats, ch, "127.0.0.1:1");
    EXPECT_TRUE(lines.Has("server: conn#3: Failed to accept stream: channel gone"));
  }
  EXPECT_EQ(stats.String(), "[0/3]");
}

// Opens channels as an SSH connection would: each is a TCP pair whose far
// end an echo thread serves.
struct FakeSsh final : ChannelOpener {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> opened;
  std::vector<std::thread> echoes;
  bool fail = false;
  ~FakeSsh() override {
    for (auto& t : echoes) t.join();
  }
  zerr::Result<std::shared_ptr<Stream>> OpenChannel(std::string_view type, std::string_view data) override {
    std::lock_guard g(mu);
    opened.emplace_back(type, data);
    if (fail) return zerr::Fail(zerr::Error::Msg("ssh: rejected: administratively prohibited (no)"));
    auto [a, b] = TcpPair();
    echoes.emplace_back([a] {
      EchoUntilEof(a);
      ::close(a);
    });
    return std::make_shared<FdStream>(b);
  }
};

TEST(ListeningSide, ServesOnlyWithAConnectionAndClosesOnCancel) {
  Lines lines;
  Logger log("client");
  log.SetInfo(true);
  log.SetDebug(true);
  auto ssh = std::make_shared<FakeSsh>();
  std::atomic<bool> connected{false};
  Remote r{"127.0.0.1", "0", "db.internal", "5432", false, false};
  TCPProxy proxy(log, [&]() -> std::shared_ptr<ChannelOpener> { return connected ? ssh : nullptr; }, 0, r);
  auto cancel = std::make_shared<Cancel>();
  ASSERT_FALSE(proxy.Start(cancel));
  ASSERT_GT(proxy.Port(), 0);
  const std::string prefix = "client: proxy#1:127.0.0.1:0=>db.internal:5432";
  EXPECT_TRUE(lines.WaitFor(prefix + ": Listening"));

  int c1 = Connect(proxy.Port());
  EXPECT_TRUE(AtEof(c1));  // no SSH connection yet: closed at once
  ::close(c1);
  EXPECT_TRUE(lines.WaitFor(prefix + ": conn#1: No remote connection"));

  connected = true;
  int c2 = Connect(proxy.Port());
  SendAll(c2, "over the tunnel");
  EXPECT_EQ(RecvN(c2, 15), "over the tunnel");
  ::close(c2);
  EXPECT_TRUE(lines.WaitFor(prefix + ": conn#2: Close (sent 15 B received 15 B)")) << lines.All();
  {
    std::lock_guard g(ssh->mu);
    ASSERT_EQ(ssh->opened.size(), 1u);
    EXPECT_EQ(ssh->opened[0], (std::pair<std::string, std::string>{"zyltunnel", "db.internal:5432"}));
  }

  ssh->fail = true;
  int c3 = Connect(proxy.Port());
  EXPECT_TRUE(AtEof(c3));
  ::close(c3);
  EXPECT_TRUE(lines.WaitFor(prefix + ": conn#3: Stream error: ssh: rejected: administratively prohibited (no)"));

  // A second proxy on the same port fails to start with its own prefix.
  Remote taken{"127.0.0.1", std::to_string(proxy.Port()), "", "", true, false};
  TCPProxy second(log, nullptr, 1, taken);
  auto err = second.Start(std::make_shared<Cancel>());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "client: proxy#2:127.0.0.1:" + taken.LocalPort + "=>socks: listen tcp4 127.0.0.1:" +
                            taken.LocalPort + ": bind: address already in use");

  cancel->Trigger();
  EXPECT_TRUE(lines.WaitFor(prefix + ": Closed"));
  for (int i = 0; i < 200; ++i) {
    int c = Connect(proxy.Port());
    if (c < 0) break;
    ::close(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(Connect(proxy.Port()), 0);
  EXPECT_FALSE(lines.Has("Accept error"));
}

// A websocket pair over loopback: the server side as the tunnel's handler
// gets it (httpx upgrade, then wetsock or the lenient take-over), the
// client side dialled.
struct WsPair {
  explicit WsPair(bool lenient, std::size_t clientWriteBuffer = 256 * 1024) {
    server_ = std::make_unique<httpx::Server>([this, lenient](httpx::ResponseWriter& w, httpx::Request& r) {
      httpx::UpgradeOptions uo;
      uo.checkOrigin = httpx::AnyOrigin;
      auto up = httpx::Upgrade(w, r, uo);
      if (!up) return;
      if (!lenient) {
        serverConn_.set_value(FromWetsock(wetsock::FromPlain(std::move(std::get<0>(up->ws)))));
        return;
      }
      auto c = TakeOverLenient(std::move(up->ws));
      serverConn_.set_value(c ? *c : nullptr);
    });
    EXPECT_FALSE(server_->Listen("127.0.0.1:0"));
    EXPECT_FALSE(server_->Start());
    runner_ = std::thread([this] { ioc_.run(); });
    wetsock::DialOptions opts;
    opts.subprotocol = "zyltunnel-v3";
    opts.writeBufferSize = clientWriteBuffer;
    auto c = wetsock::Dial(ioc_, "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/tunnel", opts);
    EXPECT_TRUE(c) << c.error().text();
    if (c) client = *c;
    auto f = serverConn_.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    server = f.get();
    EXPECT_NE(server, nullptr);
  }
  ~WsPair() {
    if (client) client->CloseNow();
    if (server) server->CloseNow();
    client.reset();
    server.reset();
    work_.reset();
    ioc_.stop();
    runner_.join();
    server_->Stop();
  }

  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{ioc_.get_executor()};
  std::thread runner_;
  std::unique_ptr<httpx::Server> server_;
  std::promise<std::shared_ptr<MessageConn>> serverConn_;
  std::shared_ptr<wetsock::Conn> client;
  std::shared_ptr<MessageConn> server;
};

TEST(WebsocketStream, ReadsJoinMessagesKeepRestsAndTakeTextAsData) {
  for (bool lenient : {false, true}) {
    SCOPED_TRACE(lenient ? "taken-over server stream" : "wetsock server stream");
    Lines lines;
    WsPair p(lenient);
    ASSERT_TRUE(p.client && p.server);
    WsConn ws(p.server);
    ASSERT_FALSE(p.client->WriteBinary("0123456789"));
    ASSERT_FALSE(p.client->WriteBinary(""));
    ASSERT_FALSE(p.client->WriteText("text"));
    ASSERT_FALSE(p.client->WriteBinary("Z"));
    std::string got;
    char buf[4];
    std::vector<std::size_t> sizes;
    while (got.size() < 15) {
      auto n = ws.Read(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().text();
      ASSERT_GT(*n, 0u);
      sizes.push_back(*n);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "0123456789textZ");
    // The rest of a message comes before the next message is read.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2, 4, 1}));
    EXPECT_TRUE(lines.Has("<WARNING> non-binary msg"));

    // Writes are binary messages, one per call.
    ASSERT_FALSE(ws.Write("SSH-zyltunnel-v3-server\r\n"));
    std::string msg;
    bool binary = false;
    ASSERT_FALSE(p.client->Read(msg, &binary));
    EXPECT_TRUE(binary);
    EXPECT_EQ(msg, "SSH-zyltunnel-v3-server\r\n");

    // Close ends the peer's reads.
    (void)ws.Close();
    EXPECT_TRUE(p.client->Read(msg, &binary));
  }
}

TEST(WebsocketStream, TextFramesWithBadUtf8StayData) {
  // Beast's own check ends the connection at the first bad byte of a text
  // frame; the taken-over stream passes them on. The client's small write
  // buffer splits the large message into continuation frames.
  std::string bad(100000, '\xff');
  for (std::size_t i = 0; i < bad.size(); i += 7) bad[i] = static_cast<char>(i & 0x7f);
  for (bool lenient : {false, true}) {
    SCOPED_TRACE(lenient ? "taken-over server stream" : "wetsock server stream");
    Lines lines;
    WsPair p(lenient, 4096);
    ASSERT_TRUE(p.client && p.server);
    WsConn ws(p.server);
    // Against Beast's check the writes themselves may fail.
    auto werr = p.client->WriteText(bad);
    if (!werr) werr = p.client->WriteBinary("after");
    if (lenient) {
      ASSERT_FALSE(werr) << werr.text();
    }
    std::string got;
    char buf[8192];
    zerr::Error err;
    while (got.size() < bad.size() + 5) {
      auto n = ws.Read(buf, sizeof buf);
      if (!n) {
        err = n.error();
        break;
      }
      got.append(buf, *n);
    }
    if (!lenient) {
      EXPECT_TRUE(err);  // what the take-over is for
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(got, bad + "after");
    EXPECT_TRUE(lines.Has("<WARNING> non-binary msg"));
    // The connection lives on both ways.
    ASSERT_FALSE(ws.Write("still here"));
    std::string msg;
    ASSERT_FALSE(p.client->Read(msg));
    EXPECT_EQ(msg, "still here");
  }
}

TEST(BackgroundHttp, WaitAndClose) {
  HTTPServer s;
  EXPECT_EQ(s.Wait().text(), "Already closed");
  ASSERT_FALSE(s.GoListenAndServe("127.0.0.1:0", [](httpx::ResponseWriter& w, httpx::Request&) { (void)w.Write("OK\n"); }));
  auto waiting = std::async(std::launch::async, [&] { return s.Wait(); });
  HTTPServer other;
  auto err = other.GoListenAndServe("127.0.0.1:" + std::to_string(s.Port()), nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("address already in use"), std::string::npos) << err.text();
  EXPECT_EQ(other.Wait().text(), "Already closed");
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_FALSE(s.Close());
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(s.Wait().text(), "Already closed");
}

bool Handled(int sig) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

TEST(Signals, HangupCutsTheSleepShortAndIsReleasedAfter) {
  ASSERT_FALSE(Handled(SIGHUP));
  auto sleeping = std::async(std::launch::async, [] { SleepSignal(std::chrono::seconds(60)); });
  for (int i = 0; i < 2000 && !Handled(SIGHUP); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(Handled(SIGHUP));
  ::kill(::getpid(), SIGHUP);
  ASSERT_EQ(sleeping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The signal is no longer taken once the wait is over.
  EXPECT_FALSE(Handled(SIGHUP));
  SleepSignal(std::chrono::milliseconds(1));
  EXPECT_FALSE(Handled(SIGHUP));
}

TEST(Signals, StatisticsOnUser2) {
  Lines lines;
  std::thread(GoStats).detach();
  for (int i = 0; i < 2000 && !Handled(SIGUSR2); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(Handled(SIGUSR2));
  ::kill(::getpid(), SIGUSR2);
  ASSERT_TRUE(lines.WaitFor("Stats: "));
  EXPECT_TRUE(std::regex_search(lines.All(), std::regex(R"(Stats: \d+ tasks, [0-9.]+ [kMG]B in use\n)"))) << lines.All();
}

}  // namespace
}  // namespace share
