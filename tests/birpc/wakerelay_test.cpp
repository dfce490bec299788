// A job handed to the relay is done exactly once, by whoever holds it when
// it is due: at once with no spinner in, else by a spinner or by the last
// spinner to leave. None is left behind, however spinners come and go.
#include "pkg/birpc/wakerelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Count {
  std::atomic<int>* n = nullptr;
  void operator()() const noexcept { n->fetch_add(1); }
};

TEST(WakeRelay, JobsAreDoneAtOnceWithoutSpinnersAndByTheLastSpinnerOut) {
  std::atomic<int> n{0};
  birpc::WakeRelay<Count, 2> relay(2);
  relay.Hand(Count{&n});
  EXPECT_EQ(n.load(), 1) << "no spinner in: done by the caller";
  {
    auto a = relay.Enter();
    ASSERT_TRUE(a);
    {
      auto b = relay.Enter();
      ASSERT_TRUE(b);
      EXPECT_FALSE(relay.Enter()) << "two places only";
      // Up to one waiting job per spinner; beyond that the caller does its own.
      relay.Hand(Count{&n});
      relay.Hand(Count{&n});
      EXPECT_EQ(n.load(), 1);
      relay.Hand(Count{&n});
      EXPECT_EQ(n.load(), 2);
      EXPECT_TRUE(relay.RunOne());
      EXPECT_EQ(n.load(), 3);
      relay.Hand(Count{&n});
      EXPECT_EQ(n.load(), 3);
    }
    EXPECT_EQ(n.load(), 3) << "another spinner is still in";
    relay.Hand(Count{&n});
    EXPECT_EQ(n.load(), 4) << "one spinner left, with a job waiting already";
  }
  EXPECT_EQ(n.load(), 6) << "the last one out does the two left";
  EXPECT_FALSE(relay.RunOne());

  // A place moved on is given back once, by its last holder.
  {
    auto a = relay.Enter();
    auto moved = std::move(a);
    EXPECT_FALSE(a);
    ASSERT_TRUE(moved);
    auto b = relay.Enter();
    EXPECT_TRUE(b);
    EXPECT_FALSE(relay.Enter());
  }
  auto c = relay.Enter(), d = relay.Enter();
  EXPECT_TRUE(c && d);
}

TEST(WakeRelay, NoJobIsLostOrDoneTwiceWhileSpinnersComeAndGo) {
  constexpr int kJobs = 200000;
  std::atomic<int> n{0};
  birpc::WakeRelay<Count, 2> relay(2);
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < 4; ++i)
    spinners.emplace_back([&] {
      while (!stop.load()) {
        auto place = relay.Enter();
        if (!place) {
          std::this_thread::yield();
          continue;
        }
        for (int k = 0; k < 50; ++k) relay.RunOne();
      }
    });
  std::vector<std::thread> handers;
  for (int i = 0; i < 2; ++i)
    handers.emplace_back([&] {
      for (int k = 0; k < kJobs / 2; ++k) relay.Hand(Count{&n});
    });
  for (auto& t : handers) t.join();
  stop = true;
  for (auto& t : spinners) t.join();
  EXPECT_EQ(n.load(), kJobs);
}

}  // namespace
