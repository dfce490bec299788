// The predictive warmer's prediction loop: takes each path the follower of
// the new log queues, asks the model what comes next and opens those files
// once, so that the file system behind the mount fetches them before the
// workload asks for them.
//
// One loop per process, on a thread of its own. Opening is synchronous and
// one file at a time: a hit opens at most the files that remain in the old
// order, and a file that cannot be opened safely (not a regular file) is
// reported and skipped, never waited on.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/orven/cache/cache.h"
#include "pkg/orven/logparser/logparser.h"
#include "pkg/util/zerr/error.h"

namespace orven {

// Opens path for reading and closes it at once. Only an absolute path
// without ".." elements naming a regular file (as stat tells) is opened, with O_NONBLOCK|O_NOCTTY and never created, so a
// FIFO or a device named in an uploaded log cannot hold the loop.
zerr::Error OpenPredicted(const std::string& path);

class Predictor {
 public:
  using Print = std::function<void(std::string_view)>;
  Predictor(logparser::LogParser& parser, cache::Cache& model, Print out);

  // Runs until Stop or the end of the path queue.
  void Run();
  // Asks Run to end: the queue is closed and what it still holds dropped,
  // and a hit being opened stops before its next file. Any thread.
  void Stop();

 private:
  void handle(const std::string& path);

  logparser::LogParser& parser_;
  cache::Cache& model_;
  Print out_;
  std::atomic<bool> stopping_{false};
};

// A duration as hours, minutes and seconds with a fraction ("1h2m0.5s",
// "2m0s", "1.5s"), below one second in ms, µs or ns ("1.25ms", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);
// Now in local time: "2006-01-02 15:04:05.123456789 +0100 CET" (the
// fraction without trailing zeros).
std::string FormatNow();

}  // namespace orven
