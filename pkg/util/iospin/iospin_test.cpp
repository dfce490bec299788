// The spinning run loop ends as io_context::run does and runs every handler,
// whether it spins or not.
#include "pkg/util/iospin/iospin.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(IoSpin, RunsEveryHandlerAndEndsAsRunDoes) {
  for (auto spin : {0us, 200us}) {
    SCOPED_TRACE(spin.count());
    // Runs out of work: returns once the last handler (a timer) ran.
    {
      asio::io_context ioc;
      asio::steady_timer t(ioc, 20ms);
      bool fired = false;
      t.async_wait([&](auto) { fired = true; });
      iospin::Run(ioc, spin);
      EXPECT_TRUE(fired);
    }
    // Kept running by a guard: handlers posted from another thread run,
    // and stop ends it, also while it sleeps.
    {
      asio::io_context ioc;
      auto guard = asio::make_work_guard(ioc);
      auto ran = std::async(std::launch::async, [&] { iospin::Run(ioc, spin); });
      for (int i = 0; i < 100; ++i) {
        std::promise<void> done;
        asio::post(ioc, [&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready) << i;
        if (i % 10 == 0) std::this_thread::sleep_for(1ms);  // past the spin: asleep
      }
      std::this_thread::sleep_for(5ms);
      ioc.stop();
      EXPECT_EQ(ran.wait_for(5s), std::future_status::ready);
    }
  }
}

// A stop ends a spin at once, not when the spin runs out.
TEST(IoSpin, StopEndsALongSpinAtOnce) {
  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  auto ran = std::async(std::launch::async, [&] { iospin::Run(ioc, 60s); });
  // Stopped however the test ends, so that the thread is never waited for
  // while it runs on.
  std::shared_ptr<void> stopAtEnd(nullptr, [&](void*) { ioc.stop(); });
  std::promise<void> done;
  asio::post(ioc, [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  ioc.stop();  // the thread is spinning now, for a minute
  EXPECT_EQ(ran.wait_for(10s), std::future_status::ready);
}

// The machine's CPU pressure as the kernel writes it; anything else is no
// figure, and spinning then goes on as set.
TEST(IoSpin, ReadsTheTimeThreadsWaitedForACore) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> waited;
  };
  const Case cases[] = {
      {"some avg10=83.68 avg60=82.71 avg300=53.75 total=8685361106\n"
       "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
       8685361106u},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 0u},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=12", 12u},
      {"full avg10=1.00 avg60=0.00 avg300=0.00 total=5\n", std::nullopt},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=\n", std::nullopt},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=1x\n", std::nullopt},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=-1\n", std::nullopt},
      {"some avg10=7.5\nfull avg10=0.00 total=3\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(iospin::WaitedMicros(c.text), c.waited);
  }
}

// Spinning stops for the hold-off once a window shows threads waiting for a
// core more than the share allows, and the window after the hold-off, with
// spinning allowed, decides anew; until a window or hold-off ends the verdict
// stands; a window far longer than a look (an idle process) gives no
// verdict; a machine without the figure spins as set.
TEST(IoSpin, StopsSpinningForAWhileWhenThreadsWaitForACore) {
  using P = iospin::Pressure;
  using std::chrono::microseconds;
  struct Step {
    const char* what;
    P::Clock::duration after;  // since the step before
    double share;              // per cent of that time some thread waited
    bool spare;
  };
  const Step steps[] = {
      {"the first look starts a window", {}, 0, true},
      {"under the share", P::kLook, P::kMaxWaitingShare / 2, true},
      {"at the share", P::kLook, P::kMaxWaitingShare, true},
      {"over the share", P::kLook, P::kMaxWaitingShare + 1, false},
      {"within the hold-off", P::kLook, 0, false},
      {"the hold-off ends: a fresh window", P::kHoldOff - P::kLook, 50, true},
      {"within the window", P::kLook / 2, 50, true},
      {"over the share again", P::kLook / 2, P::kMaxWaitingShare + 1, false},
      {"a fresh window", P::kHoldOff, 0, true},
      {"under the share", P::kLook, 1, true},
      {"a long quiet spell gives no verdict", 20 * P::kLook, P::kMaxWaitingShare + 1, true},
      {"over the share in a window of a look", P::kLook, P::kMaxWaitingShare * 2, false},
  };
  P p;
  auto now = P::Clock::time_point{} + std::chrono::hours(1);
  // Before it any look is a fresh one.
  std::uint64_t waited = 1'000'000;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    now += st.after;
    waited += static_cast<std::uint64_t>(
        static_cast<double>(std::chrono::duration_cast<microseconds>(st.after).count()) * st.share / 100.0);
    EXPECT_EQ(p.Spare(now, waited), st.spare);
  }
  // No figure (no such file, or text of another form): spinning as set.
  now += P::kHoldOff;
  EXPECT_TRUE(p.Spare(now, std::nullopt));
  // A count that went backwards is no verdict.
  now += P::kLook;
  EXPECT_TRUE(p.Spare(now, waited));
  now += P::kLook;
  EXPECT_TRUE(p.Spare(now, 5));
}

}  // namespace
