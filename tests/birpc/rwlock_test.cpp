#include "pkg/birpc/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

// Writes hold the lock shared, one after another and overlapping, on
// several threads; the session handshake takes it exclusively. The
// handshake must get in once the writes under way end, however many more
// keep coming; meanwhile a new write is refused (and waits behind it).
TEST(WriterFirstMutex, AWaitingWriterIsNotOvertakenByLaterReaders) {
  birpc::WriterFirstMutex mu;
  std::atomic<bool> stop{false};
  std::atomic<int> reading{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      bool counted = false;
      while (!stop) {
        std::shared_lock lk(mu);
        if (!std::exchange(counted, true)) ++reading;
        std::this_thread::sleep_for(200us);
      }
    });
  EXPECT_TRUE(testsupport::WaitFor([&] { return reading.load() == 4; }));  // the readers overlap by now

  std::promise<void> in;
  std::atomic<bool> release{false};
  std::thread writer([&] {
    std::lock_guard lk(mu);
    in.set_value();
    testsupport::WaitFor([&] { return release.load(); });
  });
  auto got = in.get_future().wait_for(10s);
  EXPECT_EQ(got, std::future_status::ready) << "the writer was kept out by readers that came after it";
  if (got == std::future_status::ready) {
    std::shared_lock probe(mu, std::try_to_lock);
    EXPECT_FALSE(probe.owns_lock()) << "a reader got in beside the writer";
  }
  release = true;
  stop = true;  // a writer still kept out gets in now
  writer.join();
  for (auto& t : readers) t.join();

  std::shared_lock a(mu);
  bool shared = false;
  std::thread([&] {
    std::shared_lock b(mu, std::try_to_lock);
    shared = b.owns_lock();
  }).join();
  EXPECT_TRUE(shared) << "readers share it";
}

}  // namespace
