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

// Threads woken for a burst wake one another; a task that blocks (a hung
// file system call) must not hold back the tasks handed after it.
TEST(TaskPool, BlockedTasksHoldBackNoneHandedAfterThem) {
  birpc::TaskPool pool(64);
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  bool release = false;
  auto quick = [&] {
    std::lock_guard lk(mu);
    ++done;
    cv.notify_all();
  };
  auto blocking = [&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  auto waitDone = [&](int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return done >= n; });
  };
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.TryRun(quick));
  ASSERT_TRUE(waitDone(8));
  int want = 8;
  // Blocked tasks first, then quick ones, while threads still look for work
  // and once all sleep (the idle ones take them; none is made while one is
  // idle).
  for (auto pause : {0ms, 20ms}) {
    for (int blocked : {1, 3}) {
      std::this_thread::sleep_for(pause);
      {
        std::lock_guard lk(mu);
        release = false;
      }
      int handedBlocked = 0, handedQuick = 0;
      for (int i = 0; i < blocked; ++i) handedBlocked += pool.TryRun(blocking) ? 1 : 0;
      for (int i = 0; i < 8 - blocked; ++i) handedQuick += pool.TryRun(quick) ? 1 : 0;
      ASSERT_EQ(handedBlocked, blocked);
      ASSERT_EQ(handedQuick, 8 - blocked);
      want += handedQuick;
      EXPECT_TRUE(waitDone(want)) << blocked << " blocked after " << pause.count() << " ms: " << done << " of " << want;
      {
        std::lock_guard lk(mu);
        release = true;
      }
      cv.notify_all();
    }
  }
}

}  // namespace
