// Tasks handed to idle threads of the pool always run, whether the threads
// are still looking for work or asleep, and a burst wakes few of them.
#include "pkg/birpc/taskpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/peers.h"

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
// handed after it, also when the blocked ones are all the threads a burst
// keeps awake (the others then wait for the watcher to wake theirs).
class TaskPoolBlocked : public ::testing::TestWithParam<birpc::TaskPace> {};

INSTANTIATE_TEST_SUITE_P(Paces, TaskPoolBlocked,
                         ::testing::Values(birpc::TaskPace{}, birpc::TaskPace{.awake = 1, .wait = 200us},
                                           birpc::TaskPace{.awake = 2, .wait = 20ms}));

TEST_P(TaskPoolBlocked, BlockedTasksHoldBackNoneHandedAfterThem) {
  birpc::TaskPool pool(64, {}, std::chrono::seconds(30), GetParam());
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
    for (int blocked : {1, 3, 6}) {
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

// Makes n threads in the pool (n tasks that end once all have started) and
// waits until they are idle again.
void MakeThreads(birpc::TaskPool& pool, int n) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
  };
  auto sh = std::make_shared<Shared>();
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(pool.TryRun([sh, n] {
      std::unique_lock lk(sh->mu);
      ++sh->started;
      sh->cv.notify_all();
      sh->cv.wait_for(lk, 5s, [&] { return sh->started >= n; });
    }));
  {
    std::unique_lock lk(sh->mu);
    ASSERT_TRUE(sh->cv.wait_for(lk, 5s, [&] { return sh->started >= n; }));
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return pool.IdleThreads() >= static_cast<std::size_t>(n); }, 5s))
      << "threads idle again";
}

// Hands task to an idle thread, once one is free to take it.
bool HandIdle(birpc::TaskPool& pool, const std::function<void()>& task) {
  return testsupport::WaitFor([&] { return pool.TryRunIdle(task); }, 5s);
}

// Shared by a test and its tasks, which may outlive it: counts the tasks
// done and the threads they ran on; tasks held at the gate wait until it
// opens, which it does at the latest when the test ends.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  int held = 0;  // tasks waiting at the gate
  bool open = false;
  std::set<std::thread::id> ran;

  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, pred);
  }
  // A task that counts itself done; held: only once the gate opens.
  static std::function<void()> Task(const std::shared_ptr<Gate>& g, bool hold) {
    return [g, hold] {
      std::unique_lock lk(g->mu);
      if (hold) {
        ++g->held;
        g->cv.notify_all();
        g->cv.wait(lk, [&] { return g->open; });
      }
      ++g->done;
      g->ran.insert(std::this_thread::get_id());
      g->cv.notify_all();
    };
  }
  struct OpenAtEnd {
    std::shared_ptr<Gate> g;
    ~OpenAtEnd() { g->Open(); }
  };
};

// A burst handed to idle threads wakes only the threads a burst keeps awake
// (or finds them looking for work); they take the rest in turn.
TEST(TaskPool, ABurstWakesOnlyTheThreadsItKeepsAwake) {
  // The watcher's wait is long: every task here runs on a woken thread.
  birpc::TaskPool pool(64, {}, std::chrono::seconds(30), {.awake = 2, .wait = 10s});
  auto g = std::make_shared<Gate>();
  Gate::OpenAtEnd openAtEnd{g};
  ASSERT_NO_FATAL_FAILURE(MakeThreads(pool, 8));
  // Held at the gate until all are handed, so no thread is free early.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(HandIdle(pool, Gate::Task(g, true)));
  g->Open();
  ASSERT_TRUE(g->WaitFor([&] { return g->done >= 8; }));
  std::lock_guard lk(g->mu);
  EXPECT_LE(g->ran.size(), 2u);
}

// A task that said it lasts (a connection's reader) is not one of the
// threads a burst keeps awake: the tasks handed while it runs do not wait
// for it.
TEST(TaskPool, TasksDoNotWaitForOneThatLasts) {
  birpc::TaskPool pool(64, {}, std::chrono::seconds(30), {.awake = 1, .wait = 60s});
  auto g = std::make_shared<Gate>();
  Gate::OpenAtEnd openAtEnd{g};
  ASSERT_NO_FATAL_FAILURE(MakeThreads(pool, 4));
  auto held = Gate::Task(g, true);
  ASSERT_TRUE(HandIdle(pool, [held] {
    birpc::TaskPool::Linger();
    held();
  }));
  ASSERT_TRUE(g->WaitFor([&] { return g->held == 1; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(HandIdle(pool, Gate::Task(g, false)));
  EXPECT_TRUE(g->WaitFor([&] { return g->done >= 3; })) << g->done;
}

// A task others wait on (a connection's next reader) is not made to wait
// for the threads a burst keeps awake, even when they are all busy and
// other tasks wait already.
TEST(TaskPool, ATaskRunAtOnceDoesNotWait) {
  birpc::TaskPool pool(64, {}, std::chrono::seconds(30), {.awake = 1, .wait = 60s});
  auto g = std::make_shared<Gate>();
  Gate::OpenAtEnd openAtEnd{g};
  ASSERT_NO_FATAL_FAILURE(MakeThreads(pool, 4));
  ASSERT_TRUE(HandIdle(pool, Gate::Task(g, true)));
  ASSERT_TRUE(g->WaitFor([&] { return g->held == 1; }));
  // Waits for the busy thread (or the watcher, a minute away).
  ASSERT_TRUE(HandIdle(pool, Gate::Task(g, false)));
  auto ran = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(pool.TryRunAtOnce([g, ran] {
    ran->store(true);
    g->Open();  // wakes the test's wait below
  }));
  EXPECT_TRUE(g->WaitFor([&] { return ran->load(); }));
}

// Tasks waiting behind a blocked thread when the pool goes still run, at
// once rather than after the watcher's wait.
TEST(TaskPool, TasksWaitingWhenThePoolGoesStillRun) {
  auto g = std::make_shared<Gate>();
  Gate::OpenAtEnd openAtEnd{g};
  {
    birpc::TaskPool pool(64, {}, std::chrono::seconds(30), {.awake = 1, .wait = 60s});
    ASSERT_NO_FATAL_FAILURE(MakeThreads(pool, 4));
    ASSERT_TRUE(HandIdle(pool, Gate::Task(g, true)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(HandIdle(pool, Gate::Task(g, false)));
  }
  // The held task counts itself done only once the gate opens.
  EXPECT_TRUE(g->WaitFor([&] { return g->done >= 3; })) << g->done;
}

}  // namespace
