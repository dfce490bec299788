#include "pkg/util/zthread/zthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <future>
#include <memory>

#include "tests/support/nothreads.h"

namespace {

using testsupport::NoThreads;

// A refused start is an error the caller gets back; the function is not
// run and what it held is let go; the owner holds nothing and starts
// again once the system gives threads.
TEST(ZthreadStart, RefusalIsAnErrorAndLeavesNothingBehind) {
  auto held = std::make_shared<int>(0);
  zthread::Thread t;
  zthread::Group g;
  {
    NoThreads none;
    std::atomic<int> ran{0};
    zerr::Error e = t.Start([held, &ran] { ++ran; });
    ASSERT_TRUE(e) << "the start should have been refused";
    EXPECT_EQ(e.code(), EAGAIN);
    EXPECT_NE(e.text().find("start thread"), std::string::npos) << e.text();
    EXPECT_FALSE(t.Joinable());

    e = g.Go([held, &ran] { ++ran; });
    ASSERT_TRUE(e);
    EXPECT_EQ(e.code(), EAGAIN);
    EXPECT_EQ(g.Running(), 0u);
    g.Wait();  // nothing to wait for
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(held.use_count(), 1) << "a refused function's captures are released";
  }

  std::atomic<int> ran{0};
  ASSERT_FALSE(t.Start([&] { ++ran; }));
  t.Join();
  ASSERT_FALSE(g.Go([&] { ++ran; }));
  g.Wait();
  EXPECT_EQ(ran.load(), 2);
}

// A group counts its threads until they end, and a thread lets go of what
// its function held before it stops counting: after Wait, or the group's
// destruction, nothing of the caller's is held by its threads.
TEST(ZthreadGroup, WaitReturnsOnlyAfterEveryThreadLetGo) {
  auto held = std::make_shared<int>(0);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> done{0};
  {
    zthread::Group g;
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(g.Go([held, gate, &done] {
        gate.wait();
        ++done;
      }));
    }
    EXPECT_EQ(g.Running(), 3u);
    release.set_value();
  }  // the destructor waits
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(held.use_count(), 1);
}

// A Thread is joined by its owner: replacing or destroying it waits for
// the one it held.
TEST(ZthreadThread, ReplacedOrDestroyedThreadIsJoined) {
  std::atomic<int> done{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  zthread::Thread a;
  ASSERT_FALSE(a.Start([gate, &done] {
    gate.wait();
    ++done;
  }));
  zthread::Thread b = std::move(a);
  EXPECT_FALSE(a.Joinable());
  EXPECT_TRUE(b.Joinable());
  release.set_value();
  ASSERT_FALSE(b.Start([&done] { ++done; }));  // joins the first one
  EXPECT_GE(done.load(), 1);
  { zthread::Thread c = std::move(b); }
  EXPECT_EQ(done.load(), 2);
}

// An owner whose last reference goes on its own thread (a client released
// by the task it runs) ends with it: the thread is at its end and is left
// to finish, where a join would end the process.
TEST(ZthreadThread, OwnerReleasedOnItsOwnThread) {
  struct Owner {
    zthread::Thread t;
  };
  auto owner = std::make_shared<Owner>();
  std::promise<void> release;
  auto released = std::make_shared<std::promise<void>>();
  auto gone = released->get_future();
  ASSERT_FALSE(owner->t.Start([keep = owner, go = release.get_future().share(), released]() mutable {
    go.wait();
    keep.reset();  // the owner, and its Thread, go here
    released->set_value();
  }));
  owner.reset();
  release.set_value();
  EXPECT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
