#include "pkg/zyltunnel/client/command.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/util/subproc/subproc.h"
#include "pkg/zyltunnel/client/testserver.h"
#include "pkg/zyltunnel/share/signals.h"
#include "pkg/zyltunnel/share/testnet.h"
#include "tests/support/files.h"
#include "tests/support/tls.h"

namespace client {
namespace {

using namespace std::chrono_literals;
namespace tn = share::testnet;

// The duration options in Go's syntax, as the command reads them.
TEST(Command, Durations) {
  struct {
    std::string in;
    std::int64_t ns;
    bool ok;
  } cases[] = {
      {"30s", 30'000'000'000, true}, {"2m", 120'000'000'000, true}, {"1h30m", 5'400'000'000'000, true},
      {"1.5s", 1'500'000'000, true}, {"300ms", 300'000'000, true},  {"10us", 10'000, true},
      {"0", 0, true},                {"30", 0, false},              {"", 0, false},
      {"1x", 0, false},              {"s", 0, false},               {"1..5s", 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    ::testing::internal::CaptureStdout();
    auto c = PrepareTunnel({"-keepalive", tc.in, "s", "3000"}, nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(c.has_value(), tc.ok) << (c ? "" : c.error().text());
    if (tc.ok) {
      EXPECT_EQ((*c)->config().KeepAlive.count(), tc.ns);
    } else {
      EXPECT_EQ(c.error().text(), "Please see zyltunnel help: invalid value \"" + tc.in + "\" for flag -keepalive: parse error");
      EXPECT_EQ(out, "Please see zyltunnel help\n");
    }
  }
}

TEST(Command, OptionsHelpAndStatuses) {
  int dead = tn::FreePort();
  std::string deadUrl = "127.0.0.1:" + std::to_string(dead);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // part of standard error ("" for none)
    bool help;        // the help on standard output
  } cases[] = {
      {{"--keepalive", "30", "s", "r"}, 1, "invalid value \"30\" for flag -keepalive: parse error", true},
      {{"-nope", "s", "r"}, 1, "flag provided but not defined: -nope", true},
      {{"--TLS=maybe", "s", "r"}, 1, "invalid boolean value \"maybe\" for -TLS", true},
      {{"-max-retry-count"}, 1, "flag needs an argument: -max-retry-count", true},
      {{"---x"}, 1, "bad flag syntax: ---x", true},
      {{"-h"}, 1, "", true},
      {{"--help", "s", "r"}, 1, "", true},
      {{"s"}, 1, "A server and least one remote is required", false},
      {{"-v", "--", "s"}, 1, "A server and least one remote is required", false},
      {{"--TLS=false", "ws://127.0.0.1:1", "3000"}, 1, "client: plain mode (--TLS=false) needs --fingerprint", false},
      {{"--TLS", "false", "s", "r"}, 1, "client: Failed to decode remote 's'", false},
      {{"--fingerprint", "ab:ab:ab:ab:ab:ab:ab:ab", "--TLS=false", "s", "a:b:c:d:e"}, 1, "client: Failed to decode remote 'a:b:c:d:e'", false},
      // Gives up at the first connection error: status 1, not 0.
      {{"--fingerprint=ab:ab:ab:ab:ab:ab:ab:ab", "-TLS=false", "--max-retry-count", "0", deadUrl, "127.0.0.1:0:127.0.0.1:1"}, 1, "", false},
  };
  for (const auto& tc : cases) {
    std::string joined;
    for (const auto& a : tc.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int st = RunClientCommand(tc.args);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, tc.status);
    if (tc.err.empty() && tc.help) {
      EXPECT_EQ(err, "");
    }
    if (!tc.err.empty()) {
      EXPECT_NE(err.find(tc.err), std::string::npos) << err;
    }
    EXPECT_EQ(out.find("Usage: zyltunnel client [options] <server> <remote> [remote] [remote] ...") != std::string::npos,
              tc.help)
        << out;
  }
}

TEST(Command, InProcessTunnelChecksBeforeItStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-h"}, "Please see zyltunnel help"},
      {{"-bogus", "s", "r"}, "Please see zyltunnel help: flag provided but not defined: -bogus"},
      {{"s"}, "A server and least one remote is required"},
      {{""}, "A server and least one remote is required"},
      {{"s", "R:socks"}, "client: Failed to decode remote 'R:socks': 'socks' incompatible with reverse port forwarding"},
      {{"-proxy", "http://u:pw9@p:1%", "s", "3000"}, "client: Invalid proxy URL (parse \"http://u:xxxxx@p:1%\": invalid URL escape \"%\")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.err);
    ::testing::internal::CaptureStdout();
    auto c = PrepareTunnel(tc.args, nullptr);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), tc.err);
    EXPECT_EQ(out, tc.err.starts_with("Please") ? "Please see zyltunnel help\n" : "");
  }
  // An empty argument ends the options and is the server.
  auto c = PrepareTunnel({"-TLS", "", "3000"}, nullptr);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->server(), "ws://:80");
}

// The threads of this process, from /proc/self/status.
long Threads() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long n = 0;
  while (in >> key) {
    if (key == "Threads:") in >> n;
    in.ignore(1 << 20, '\n');
  }
  return n;
}

// Each in-process tunnel that has ended has let go of every thread it
// started: one statistics task serves them all, however many have run.
TEST(Command, EndedInProcessTunnelsLeaveNoThreads) {
  // The signal hub's own thread exists before anything is measured.
  share::SleepSignal(1ms);
  auto runOne = [] {
    // Nothing listens on the server's port and no retry is allowed: the
    // tunnel ends after its first dial.
    auto c = PrepareTunnel({"-TLS=false", "-fingerprint", "ab:ab:ab:ab:ab:ab:ab:ab", "-max-retry-count", "0",
                            "127.0.0.1:" + std::to_string(tn::FreePort()), std::to_string(tn::FreePort())},
                           nullptr);
    ASSERT_TRUE(c) << c.error().text();
    RunTunnel(std::move(*c));
  };
  runOne();
  long before = Threads();
  for (int i = 0; i < 3; ++i) runOne();
  EXPECT_LE(Threads(), before);
}

// Reads a child's standard output as it comes.
struct Output {
  std::mutex mu;
  std::string text;
  std::atomic<bool> stop{false};
  std::thread t;
  explicit Output(int fd) {
    t = std::thread([this, fd] {
      char buf[4096];
      while (!stop) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard l(mu);
        text.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Output() {
    stop = true;
    t.join();
  }
  bool WaitFor(const std::string& part, int n = 1, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(part) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int Count(const std::string& part) {
    std::lock_guard l(mu);
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  std::string All() {
    std::lock_guard l(mu);
    return text;
  }
};

// Whether the process has a handler for SIGHUP (its SigCgt mask).
bool CatchesSighup(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key, mask;
  while (in >> key) {
    if (key == "SigCgt:") {
      in >> mask;
      return std::stoull(mask, nullptr, 16) & (1ull << (SIGHUP - 1));
    }
    in.ignore(1 << 20, '\n');
  }
  return false;
}

using tn::Eventually;

TEST(Command, SighupCutsAReconnectWaitShortAndOnlyThat) {
  testsupport::TempDir dir{"zyltunnel-client"};
  client::testing::TestServer server;
  int port = server.port();
  server.Stop();  // nothing listens: every dial fails
  subproc::Options o;
  o.argv = {CLIENT_CMD, "--TLS=false", "--fingerprint", server.fingerprint(), "--pid",
            "127.0.0.1:" + std::to_string(port), "127.0.0.1:0:127.0.0.1:1"};
  o.env = std::vector<std::string>{"ZYLTUNNEL_TEST_TOKEN=tok", "PATH=/usr/bin:/bin"};
  o.dir = dir;
  o.mergeStderr = true;
  auto p = subproc::Process::Start(o);
  ASSERT_TRUE(p) << p.error().text();
  Output out(p->StdoutFd());

  // The pid file: digits only, 0644.
  ASSERT_TRUE(out.WaitFor("client: Retrying in 100ms..."));
  std::ifstream pf(dir + "/zyltunnel.pid");
  std::string pid((std::istreambuf_iterator<char>(pf)), {});
  EXPECT_EQ(pid, std::to_string(p->pid()));
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/zyltunnel.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // During a wait of 6.4 s, SIGHUP retries at once.
  ASSERT_TRUE(out.WaitFor("client: Retrying in 6.4s...")) << out.All();
  // The line comes just before the wait starts listening.
  ASSERT_TRUE(Eventually([&] { return CatchesSighup(p->pid()); }));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(p->Signal(SIGHUP));
  ASSERT_TRUE(out.WaitFor("client: Retrying in 12.8s...", 1, 5s)) << out.All();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // Connected, no wait runs: SIGHUP has its default effect.
  server.Restart();
  ASSERT_TRUE(Eventually([&] { return CatchesSighup(p->pid()); }));
  ASSERT_FALSE(p->Signal(SIGHUP));
  ASSERT_TRUE(out.WaitFor("client: Connected (Latency ")) << out.All();
  EXPECT_FALSE(CatchesSighup(p->pid()));
  ASSERT_FALSE(p->Signal(SIGHUP));
  auto status = p->Wait();
  EXPECT_EQ(status.signal, SIGHUP) << status.Text() << "\n" << out.All();
}

}  // namespace
}  // namespace client
