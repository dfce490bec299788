// Tasks handed to idle threads of the pool always run, whether the threads
// are still looking for work or asleep.
#include "pkg/birpc/taskpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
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

// A task that blocks (a hung file system call) must not hold back the tasks
// handed after it.
TEST(TaskPool, BlockedTasksHoldBackNoneHandedAfterThem) {
  birpc::TaskPool pool(64);
  // Shared with the pool's threads, which may outlive this test: a blocked
  // task waits for its own round's release, which nothing takes back.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    int released = 0;  // rounds released
    int blockedNow = 0;
  };
  auto sh = std::make_shared<Shared>();
  auto quick = [sh] {
    std::lock_guard lk(sh->mu);
    ++sh->done;
    sh->cv.notify_all();
  };
  auto blockingFor = [sh](int round) {
    return [sh, round] {
      std::unique_lock lk(sh->mu);
      ++sh->blockedNow;
      sh->cv.wait(lk, [&] { return sh->released >= round; });
      --sh->blockedNow;
      sh->cv.notify_all();
    };
  };
  auto waitFor = [&](auto pred) {
    std::unique_lock lk(sh->mu);
    return sh->cv.wait_for(lk, 5s, pred);
  };
  // Releases every round, also when an assertion ends the test early.
  struct ReleaseAll {
    std::shared_ptr<Shared> sh;
    ~ReleaseAll() {
      std::lock_guard lk(sh->mu);
      sh->released = std::numeric_limits<int>::max();
      sh->cv.notify_all();
    }
  } releaseAll{sh};

  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.TryRun(quick));
  ASSERT_TRUE(waitFor([&] { return sh->done >= 8; }));
  int want = 8, round = 0;
  // Blocked tasks first, then quick ones, while threads still look for work
  // and once all sleep (the idle ones take them; a thread is made only when
  // none is idle).
  for (auto pause : {0ms, 20ms}) {
    for (int blocked : {1, 3}) {
      ++round;
      std::this_thread::sleep_for(pause);
      for (int i = 0; i < blocked; ++i) ASSERT_TRUE(pool.TryRun(blockingFor(round)));
      for (int i = 0; i < 8 - blocked; ++i) ASSERT_TRUE(pool.TryRun(quick));
      want += 8 - blocked;
      EXPECT_TRUE(waitFor([&] { return sh->done >= want; }))
          << blocked << " blocked after " << pause.count() << " ms: " << sh->done << " of " << want;
      {
        std::lock_guard lk(sh->mu);
        sh->released = round;
      }
      sh->cv.notify_all();
      ASSERT_TRUE(waitFor([&] { return sh->blockedNow == 0; }));
    }
  }
}

}  // namespace
