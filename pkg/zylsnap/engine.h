// The tree copier's engine: a source lists objects into a bounded work
// queue, a pool of workers filters them and hands each to the target.
//
// Threads: Init starts `workers` worker threads; Run lists on the caller's
// thread plus the source's own lister threads (as many as workers), and a
// progress thread when standard output is a terminal. The work queue (4 ×
// workers objects) is the only hand-over between listers and workers, so
// memory stays bounded however big the tree is; the listers' queue of
// directories still to read holds paths only. Objects cross it in slices (a
// lister queues what it listed of a directory, a worker takes its share of
// four), so its lock is taken per slice, not per object.
//
// Ending: the program's conditions that end the process (bad command line,
// an operand of the wrong form, a failed listing) are returned as the status
// to end with, after their messages have been written; the caller ends the
// process (the command and the daemon alike). Counters are never reset: a
// later Init in the same engine keeps counting.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/util/zerr/error.h"
#include "pkg/util/zthread/zthread.h"
#include "pkg/util/zjson/json.h"
#include "pkg/zylsnap/cli.h"
#include "pkg/zylsnap/workqueue.h"

namespace zylsnap {

// The listed metadata of one object.
struct BackupData {
  std::int64_t FileSize = 0;
  std::uint32_t FileMode = 0;  // the FileInfo mode word (type flags, set-id, sticky, permissions)
  zjson::Time FileModTime;
};

// One object to copy.
struct Dirobj {
  std::string Dir;        // path relative to the source's root, as the lister gives it
  std::string MountPath;  // the source's root (cache-tree lister only)
  BackupData Backup;
  zjson::Time Mtime;      // compared by the timestamp filters
};

struct Counter {
  std::atomic<std::uint64_t> sucCnt{0}, failCnt{0}, skipCnt{0}, totalCnt{0};
};

// Writes text to standard output at once (one write per call), as callers
// copy the output while it arrives.
void Out(std::string_view text);

// The levelled logger: "time=... level=... msg=..." records, on standard
// error at level info until Init chose its level, then on standard output.
enum class Level { Debug, Info, Fatal };
class Log {
 public:
  static void Setup(bool debug);  // standard output, debug or info
  static bool Enabled(Level l);
  static void Write(Level l, std::string_view msg);
};

using Queue = WorkQueue<Dirobj>;

// What a lister queues into: the work queue with the listing throttle.
class Sink {
 public:
  // Objects a lister gathers before it queues them.
  static constexpr std::size_t kSlice = 256;

  Sink(Queue& q, Counter& c, long filesInQueue) : q_(q), c_(c), limit_(filesInQueue) {}
  // Counts each object of the slice as listed and queues it, blocking while
  // the queue is full. Before each object, while the queue holds more than
  // the throttle allows, it says "Wait..%d jobs in queue." and waits; a
  // queue too small to pass the throttle is filled a slice at a time. The
  // slice is left empty. False when the queue was closed.
  bool Send(std::vector<Dirobj>& slice);

 private:
  Queue& q_;
  Counter& c_;
  long limit_;
};

// A source and a target.
class Snap {
 public:
  virtual ~Snap() = default;
  virtual void Close() {}
  // Lists every object into the sink; returns when the listing is complete.
  virtual zerr::Error List(Sink& sink) = 0;
  // Stores one object; an error marks it as failed.
  virtual zerr::Error Put(Dirobj& o) = 0;
  // After the last Put: makes what was stored durable where Put left that
  // to the end (one flush for the whole copy instead of one per object).
  virtual zerr::Error Flush() { return {}; }
};

// The filter steps in their order; true when the object is to be skipped.
bool FilterSkips(const Options& opt, const Dirobj& o);

// The extension of a path: from its last "." after its last "/", the dot
// included; "" without one.
std::string_view Extension(std::string_view dir);

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Parses the vector (its first element names the program), builds source
  // and target and starts the workers. nullopt when set up; otherwise the
  // status the program must end with (messages already written).
  std::optional<int> Init(const std::vector<std::string>& argv);
  // Lists the source into the work queue and, with summary, prints the
  // counts as they stand when the listing ends. nullopt, or the status to
  // end with after a failed listing (a source that could not be reached).
  std::optional<int> Run(bool summary = true);
  // Closes the work queue, waits until every worker has drained it and
  // flushes the target (FlushError tells how that went).
  void Close();
  const zerr::Error& FlushError() const { return flushErr_; }
  // Close, then the verdict on the whole copy: "Finished successfully" and
  // the final counts, or, when objects were listed but none of them could
  // be stored (skipped ones aside) or what was stored could not be flushed,
  // a failure line, the counts and the status 1 to end with.
  std::optional<int> Finish();
  // Whether the drained copy stored nothing of a listing that had something
  // to store.
  bool NothingStored() const;

  bool SetUp() const { return queue_ != nullptr && !closed_; }
  const Args& args() const { return args_; }
  Counter& counter() { return counter_; }

  // The line printed once the queue has drained, with the final counts.
  std::string DrainedLine() const;

 private:
  void worker();
  void bar(std::stop_token st);
  void printCounter(const char* head);

  Args args_;
  Counter counter_;
  long filesInQueue_ = 6000;
  std::chrono::steady_clock::time_point start_;
  std::unique_ptr<Snap> src_, tgt_;
  std::unique_ptr<Queue> queue_;
  std::vector<zthread::Thread> workers_;
  bool closed_ = false;
  zerr::Error flushErr_;
};

}  // namespace zylsnap
