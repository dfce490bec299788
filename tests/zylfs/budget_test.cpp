// The client part's retry budget against the real hub (zyld, data role) with
// no on-prem client at all: the hub takes every call and never answers, so
// an attempt ends only when its call expires. However the pause, the budget
// and the call tick relate, a call ends within the budget and one tick.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "pkg/fsrpc/fsrpc.h"
#include "tests/client/harness.h"
#include "tests/client/procs.h"
#include "tests/support/tls.h"

using namespace clienttest;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

class BudgetNoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::MakeTempDir("zylfs-budget-");
    pki = MakeZyldPki(dir);
    hub = testsupport::StartDataZyld(ZYLD_BIN, dir, {"PATH=/usr/bin:/bin", "HOME=" + dir});
    ASSERT_TRUE(hub->serving()) << hub->Log();
    port = hub->port();
    ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
  }
  void TearDown() override {
    fsrpc::StopForTest();
    fsrpc::SetZylfsTimeout(900);
    fsrpc::SetTiming({});
    hub.reset();
    fs::remove_all(dir);
  }

  // Starts the embedded client with these waits; false when it does not
  // get admitted.
  bool StartClient(milliseconds pause, milliseconds tick) {
    fsrpc::Timing t;
    t.retryInterval = pause;
    t.readyWait = std::chrono::seconds(30);
    t.settle = milliseconds(0);
    t.callTick = tick;
    t.loopTick = milliseconds(200);
    fsrpc::SetTiming(t);
    std::string p = std::to_string(port), debug = std::to_string(FreePort());
    if (fsrpc::ZylFlowInit("127.0.0.1", p.c_str(), "the-pair", "", debug.c_str(), 0, 10, "", "", "", "") != 0)
      return false;
    return fsrpc::MainClient() && fsrpc::MainClient()->State() == "ready";
  }

  std::string dir;
  testsupport::TestPki pki;
  int port = 0;
  std::unique_ptr<Zyld> hub;
};

}  // namespace

TEST_F(BudgetNoPeer, EndsWithinTheBudgetAndOneTickWhateverThePause) {
  struct stat st {};
  std::function<std::int64_t()> getattr = [&] { return fsrpc::GetAttribute("/r/f", &st, nullptr); };
  std::function<std::int64_t()> getfile = [&] { return fsrpc::Getfile("/r/f", (dir + "/f").c_str(), 0); };
  struct Case {
    const char* name;
    milliseconds pause;
    int budget;  // seconds
    milliseconds tick;
    const std::function<std::int64_t()>& call;
  } cases[] = {
      // Counting pauses only, these took several times the budget.
      {"pauses shorter than an attempt", milliseconds(500), 3, milliseconds(1000), getattr},
      {"a pause longer than the budget", milliseconds(5000), 1, milliseconds(500), getfile},
      {"a budget shorter than a tick", milliseconds(300), 1, milliseconds(2000), getfile},
      {"budget 0: one attempt", milliseconds(500), 0, milliseconds(1000), getattr},
  };
  // Generous: thread start-up and a loaded machine, never a whole attempt.
  const milliseconds slack(2000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(StartClient(c.pause, c.tick)) << hub->Log();
    fsrpc::SetZylfsTimeout(c.budget);
    LogLines lines;
    auto start = std::chrono::steady_clock::now();
    std::int64_t got = c.call();
    auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(got, c.budget > 0 ? 10006 : -1);
    EXPECT_EQ(lines.Count("Transport Layer Timeout"), c.budget > 0 ? 1 : 0);
    // The attempts reached the hub and expired there (not refused on the
    // way for want of a session).
    EXPECT_GE(lines.Count("timing out entry"), 1);
    EXPECT_LT(took, std::chrono::seconds(c.budget) + c.tick + slack) << took.count() << " ms";
    fsrpc::StopForTest();
  }
}
