// Package-internal parts of the client library shared between its files.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/records.h"
#include "pkg/clib/client.h"
#include "pkg/util/iospin/iospin.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zthread/zthread.h"

namespace clib {

namespace asio = boost::asio;

// The client's network threads: every connection runs on a strand of this
// context; the blocking callers wait on futures.
struct Client::Net {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::mutex mu;
  std::vector<zthread::Thread> threads;  // under mu
  Net() { (void)Ensure(); }
  // Starts the threads that are missing; the context runs on those that
  // did start. An error when none runs it (each dial tries again).
  zerr::Error Ensure() {
    std::lock_guard lk(mu);
    zerr::Error err;
    while (threads.size() < 2) {
      zthread::Thread t;
      err = t.Start([this] { iospin::Run(ioc); });
      if (err) break;
      threads.push_back(std::move(t));
    }
    if (threads.empty()) return err.Wrap("client network");
    return {};
  }
  ~Net() {
    work.reset();
    ioc.stop();
    std::lock_guard lk(mu);
    threads.clear();  // joins them
  }
};

// What the run loop waits for: events it queued itself, done reports of the
// connections (and failed pings), interrupts and the ticker.
struct Client::Loop {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> evq;  // at most kEvq
  struct DoneReport {
    std::string text;
    std::uint64_t gen;
    bool ping = false;  // a ping that failed (logged already), not a done report
  };
  std::deque<DoneReport> done;
  std::uint64_t doneTaken = 0, donePushed = 0;
  bool interrupt = false;
  bool running = false;  // a loop is taking turns
  bool stop = false;     // the loop ends at its next turn
  // The "/ws" connection whose handshake answer the loop waits for: an
  // interrupt closes it, so that the loop takes the interrupt at once.
  std::shared_ptr<wetsock::Conn> answering;
  // The connection (its gen) with a ping on its way; 0: none.
  std::atomic<std::uint64_t> pingGen{0};
  static constexpr std::size_t kEvq = 100;

  // Hands a report to the loop; with wait, until the loop took it (or ends).
  void push(DoneReport r, bool wait) {
    std::unique_lock lk(mu);
    if (stop) return;
    done.push_back(std::move(r));
    std::uint64_t mine = ++donePushed;
    cv.notify_all();
    if (wait) cv.wait(lk, [&] { return doneTaken >= mine || stop; });
  }
};

// ---- prefetch control (cloud-side role) ------------------------------------

// Loads the infra file into the package's infra record (a missing file
// leaves it as it was) and returns a copy.
zerr::Result<model::Infra> getInfra();
// Stores a new infra file and decodes it into the package's record.
zerr::Error putInfra(const std::string& data);
// Sends the prefetch daemon its "/Init" list; run as a thread of its own.
void startPrefetchServer();
// Starts startPrefetchServer on a thread; without one, a log line (the
// prefetch daemon is a help, nothing waits for it).
void StartPrefetchServer();
// Names the directory of a fetched file to the daemon ("/UpdateSource")
// when the file ends with one of the prefetch suffixes.
void prefetchDir(const model::Infra& infra, const std::string& file);
// The current infra record (replaced as a whole by putInfra).
model::Infra OffInfra();

// Test hook: the infra file's path (empty: the real one).
void SetInfraFileForTest(const std::string& path);
// Forgets what prefetchDir has sent and the loaded record.
void ResetPrefetchForTest();

}  // namespace clib
