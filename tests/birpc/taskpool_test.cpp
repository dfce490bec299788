// Tasks handed to idle threads of the pool always run, whether the threads
// are still looking for work or asleep.
#include "pkg/birpc/taskpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(TaskPool, TasksHandedToIdleThreadsAllRun) {
  birpc::TaskPool pool(64);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  auto task = [&] {
    std::lock_guard lk(mu);
    ++done;
    cv.notify_all();
  };
  auto waitDone = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return done >= n; });
  };
  // Eight threads, then idle.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.TryRun(task));
  ASSERT_TRUE(waitDone(8));
  int want = 8;
  // Bursts at once (some threads still spinning) and after a pause (all
  // asleep), of up to as many tasks as there are idle threads.
  for (auto pause : {0ms, 5ms, 0ms, 20ms}) {
    for (int burst : {1, 3, 8}) {
      std::this_thread::sleep_for(pause);
      int handed = 0;
      for (int i = 0; i < burst; ++i) handed += pool.TryRunIdle(task) ? 1 : 0;
      want += handed;
      ASSERT_TRUE(waitDone(want)) << "burst " << burst << " after " << pause.count() << " ms: " << done << " of "
                                  << want;
    }
  }
  EXPECT_LE(pool.Threads(), 8u);
}

}  // namespace
