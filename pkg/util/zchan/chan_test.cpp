#include "pkg/util/zchan/chan.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Ready() is what a receiver polls before it sleeps: it must say "a Recv
// would not wait" exactly when a value is queued or the queue is closed,
// through every way in and out of the queue.
TEST(ChanReady, FollowsEveryChangeOfTheQueue) {
  auto c = zchan::MakeChan<int>(2);
  EXPECT_FALSE(c->Ready());
  ASSERT_TRUE(c->Send(1));
  EXPECT_TRUE(c->Ready());
  ASSERT_TRUE(c->TrySend(2));
  EXPECT_FALSE(c->TrySend(3));  // full
  EXPECT_EQ(c->Recv(), 1);
  EXPECT_TRUE(c->Ready());
  EXPECT_EQ(c->TryRecv(), 2);
  EXPECT_FALSE(c->Ready());

  ASSERT_TRUE(c->TrySendLast(4));  // queued and closed in one step
  EXPECT_EQ(c->Recv(), 4);
  EXPECT_TRUE(c->Ready()) << "closed: a Recv returns at once";
  EXPECT_EQ(c->Recv(), std::nullopt);

  auto d = zchan::MakeChan<int>(1);
  d->Close();
  EXPECT_TRUE(d->Ready());
  auto e = zchan::MakeChan<int>(1);
  ASSERT_TRUE(e->Send(5));
  e->CloseAndDrain();
  EXPECT_TRUE(e->Ready());
  EXPECT_EQ(e->Recv(), std::nullopt);
}

// A receiver that polls Ready() sees a value another thread sends, and the
// value it then takes is that one.
TEST(ChanReady, APollingReceiverSeesAnotherThreadsValue) {
  auto c = zchan::MakeChan<int>(1);
  std::thread sender([&] { c->Send(42); });
  while (!c->Ready()) std::this_thread::yield();
  EXPECT_EQ(c->TryRecv(), 42);
  sender.join();
}

// A quiet send queues at once (in order, and the last one closes the queue)
// and leaves the wake-up to the sender: a receiver asleep in Recv gets the
// value once the sender calls Wake.
TEST(ChanQuiet, QueuesNowAndWakesTheSleeperOnWake) {
  auto c = zchan::MakeChan<int>(2);
  std::optional<int> got;
  std::thread receiver([&] { got = c->Recv(); });
  // Queued (Ready says so) before any wake-up.
  ASSERT_TRUE(c->TrySendQuiet(1, false));
  EXPECT_TRUE(c->Ready());
  c->Wake(false);
  receiver.join();
  EXPECT_EQ(got, 1);

  ASSERT_TRUE(c->TrySendQuiet(2, false));
  ASSERT_TRUE(c->TrySendQuiet(3, true));
  EXPECT_FALSE(c->TrySendQuiet(4, false)) << "closed by the last one";
  c->Wake(true);
  EXPECT_EQ(c->Recv(), 2);
  EXPECT_EQ(c->Recv(), 3);
  EXPECT_EQ(c->Recv(), std::nullopt);

  auto full = zchan::MakeChan<int>(1);
  ASSERT_TRUE(full->TrySendQuiet(1, false));
  EXPECT_FALSE(full->TrySendQuiet(2, true)) << "full: not queued, not closed";
  EXPECT_FALSE(full->Closed());
}

}  // namespace
