// The predictive warmer's log side: the two log-line patterns, the path
// hash, the parse of the "old" log (the on-prem file service's log of an
// earlier run) into the order in which paths were first read, and the
// follower of the "new" log (the NFS module's log of this run), which turns
// newly appended fetch lines into a bounded queue of paths.
//
// Ownership and threads: one LogParser per process. ParseOldLog runs once,
// before StartMonitoring; the follower is one thread of its own, started by
// StartMonitoring and stopped by Close. The old order and table are written
// only by the parse and read under `Mu` afterwards; NewFilePaths and
// PredictedFilePaths have one lock each. No function holds two of these locks.
//
// The follower reads by offset, keeps a partial last line until its line
// end arrives and watches both the log and its directory, so a rotation, a
// truncation or lost watch events lose no line; its path queue holds at
// most kQueueCapacity paths.
//
// Every examined line is echoed through the echo sink (standard output by
// default), one write and flush per line, before it is matched.
//
// Errors are zerr::Error values; nothing here throws.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/util/zchan/chan.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zthread/zthread.h"

namespace logparser {

// 64-bit FNV-1a over the path's bytes. Paths are compared only through this
// hash: two paths with one hash count as one.
std::uint64_t HashFilePath(std::string_view path);

// The old log's line, as the on-prem file service writes it after sending a
// file, and the new log's line, as the NFS module's client writes it before
// each Getfile call (one per resume offset). Both capture `filepath`, the
// path after the last of a run of at least three slashes.
//
// Three slashes, not one: the module asks for remote root + "/" + entry path,
// and entry paths begin with "/", so only exports whose remote root is "/"
// produce "///path" and thus matching lines. That is what the warmer is built
// for; lines of other remote roots are passed over on purpose.
//
// Both are compiled for single bytes (Latin-1), so a path is any run of bytes
// other than blank, tab, line feed, form feed and carriage return, whatever
// its encoding.
const re2::RE2& OldLogPattern();
const re2::RE2& NewLogPattern();

// The captured path of the first match of pattern in line, or the error
// "no filepath found in line". Echoes nothing (see LogParser::extractFilePath).
zerr::Result<std::string> FindFilePath(std::string_view line, const re2::RE2& pattern);

// The longest line of the old log, its line end counted; a longer line ends
// the parse. The follower drops new-log lines longer than this.
inline constexpr std::size_t kMaxLine = 64 * 1024;
// Capacity of the path queue between the follower and the prediction loop.
inline constexpr std::size_t kQueueCapacity = 10000;
// The follower's read size.
inline constexpr std::size_t kReadBuffer = 4096;

struct OldEntry {
  std::string path;
  std::size_t position;  // index in OldFilePathSequence
};

class LogParser {
 public:
  // Receives every examined line, with what the echo adds, one call a line.
  using Echo = std::function<void(std::string_view)>;

  LogParser(std::string oldLogFilePath, std::string newLogFilePath, std::int64_t cacheSize,
            std::size_t queueCapacity = kQueueCapacity);
  // Stops the follower if Close was not called.
  ~LogParser();
  LogParser(const LogParser&) = delete;
  LogParser& operator=(const LogParser&) = delete;

  // Replaces the echo sink (standard output, flushed each line). Call before
  // ParseOldLog/StartMonitoring.
  void SetEcho(Echo echo) { echo_ = std::move(echo); }
  // Where the follower's own messages ("Watcher error: ...") go; by default
  // the echo sink.
  void SetNotice(Echo notice) { notice_ = std::move(notice); }

  // Reads the old log into OldFilePaths and OldFilePathSequence, replacing
  // them only when the whole file was read. Errors:
  // "failed to open old log file: <cause>", "error reading old log file: <cause>".
  zerr::Error ParseOldLog();

  // Sets up the watch on the new log and its directory, opens the new log at
  // its end (only what is appended afterwards is examined) and starts the
  // follower. The new log must exist and be a regular file.
  zerr::Error StartMonitoring();

  // Stops the follower and closes the path queue (what it holds can still
  // be received), waits at most 1 s for the follower's end and says whether
  // it came in time, then joins it; its descriptors (the followed file, the
  // watcher, the stop signal) are closed by then. Idempotent.
  void Close();

  std::string OldLogFilePath, NewLogFilePath;
  std::int64_t CacheSize;

  std::shared_mutex Mu;  // guards OldFilePaths and OldFilePathSequence
  std::unordered_map<std::uint64_t, OldEntry> OldFilePaths;
  std::vector<std::uint64_t> OldFilePathSequence;

  // Paths from the follower to the prediction loop.
  zchan::ChanPtr<std::string> NewFilePathChan;

  std::shared_mutex NewFilePathsMutex;
  std::unordered_map<std::uint64_t, std::string> NewFilePaths;

  std::shared_mutex PredictedFilePathsMutex;
  std::unordered_set<std::uint64_t> PredictedFilePaths;

  // Bytes of the followed file taken so far (for tests and diagnostics).
  std::uint64_t Consumed() const { return consumed_.load(); }

  // Prints line (echo) and returns its captured path.
  zerr::Result<std::string> extractFilePath(std::string_view line, const re2::RE2& pattern);

 private:
  struct Follower;
  void watchLoop();
  void handleNewLine(std::string_view line);
  void notice(std::string_view text);

  Echo echo_, notice_;
  std::unique_ptr<Follower> follower_;
  zthread::Thread thread_;
  std::mutex closeMu_;
  bool closed_ = false;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> consumed_{0};
  std::mutex endMu_;
  std::condition_variable ended_;
};

}  // namespace logparser
