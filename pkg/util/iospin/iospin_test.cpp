// The spinning run loop ends as io_context::run does and runs every handler,
// whether it spins or not.
#include "pkg/util/iospin/iospin.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <memory>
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
TEST(IoSpin, ReadsTheShareOfTimeThreadsWaitedForACore) {
  struct Case {
    const char* text;
    std::optional<double> share;
  };
  const Case cases[] = {
      {"some avg10=83.68 avg60=82.71 avg300=53.75 total=8685361106\n"
       "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
       83.68},
      {"some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 0.0},
      {"some avg10=7.5\n", 7.5},
      {"full avg10=1.00 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
      {"some avg10= avg60=0.00\n", std::nullopt},
      {"some avg10=1.0x avg60=0.00\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(iospin::WaitingShare(c.text), c.share);
  }
}

}  // namespace
