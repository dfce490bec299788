#include "fsal/cache/writeback.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "fsal/cache/journal.h"
#include "fsal/cache/lookup.h"
#include "fsal/cache/store.h"
#include "fsal/cache/helpers.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zthread/zthread.h"

namespace cache {

using Clock = std::chrono::steady_clock;

// The write-back state of one export (Export::writeBack).
struct WriteBackState {
  explicit WriteBackState(std::string dir) : journal(std::move(dir)) {}
  ~WriteBackState() { Stop(); }

  void Stop() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    if (timer.Joinable() && timer.Id() != std::this_thread::get_id()) timer.Join();
  }
  void Poke() {
    {
      std::lock_guard lk(mu);
      poked = true;
    }
    cv.notify_all();
  }

  Journal journal;
  // The last upload did not reach the on-prem side within the budget.
  std::atomic<bool> down{false};

  // Uploads of one entry run one at a time.
  std::mutex gatesMu;
  std::unordered_map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> gates;

  // Entries written without an open of the module, with their last write;
  // entries open for writing, with their count of opens.
  std::mutex filesMu;
  std::map<std::string, Clock::time_point, std::less<>> dirty;
  std::map<std::string, int, std::less<>> writers;

  // The retry timer.
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  bool poked = false;
  std::chrono::milliseconds interval{std::chrono::seconds(60)};
  zthread::Thread timer;
};

namespace {

using namespace detail;

constexpr int kTimeout = 10006;

WriteBackState* stateOf(Export& ex) { return ex.writeBack.get(); }

// Holds the upload gate of one entry.
class Gate {
 public:
  Gate(WriteBackState* w, std::string entry) : w_(w), entry_(std::move(entry)) {
    if (!w_) return;
    {
      std::lock_guard lk(w_->gatesMu);
      auto& g = w_->gates[entry_];
      if (!g.first) g.first = std::make_shared<std::mutex>();
      ++g.second;
      mu_ = g.first;
    }
    mu_->lock();
  }
  ~Gate() {
    if (!w_) return;
    mu_->unlock();
    std::lock_guard lk(w_->gatesMu);
    auto it = w_->gates.find(entry_);
    if (--it->second.second == 0) w_->gates.erase(it);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

 private:
  WriteBackState* w_;
  std::string entry_;
  std::shared_ptr<std::mutex> mu_;
};

// A remote result as the cache layer's: 0, -10006, or a negative errno
// (a negative remote result is kept as it is).
int asResult(int r) {
  if (r == 0) return 0;
  if (r == kTimeout) return -kTimeout;
  return r < 0 ? r : -r;
}

void logPutEnd(std::string_view entry) {
  if (FileLog()) logInfo("Put_Data END   file : {} client : {}", entry, 0);
}

// The record now says that the on-prem side has the file.
void markSynced(Export& ex, std::string_view entry) {
  std::string rec = RecordPath(ex, entry);
  int fd = OpenBeneath(ex.metaRoot, relOf(entry) + ".stat", O_RDWR | O_SYNC);
  if (fd < 0) return;  // the record stays as it is
  if (LockRecord(fd, F_WRLCK, kSharedLockLen) == 0) {
    CacheStatRecord r;
    if (int e = ReadRecordFd(fd, r)) {
      logErr("Couldn't read metadata  file {} ({})", rec, errText(e));
    } else {
      r.RemoteSync = 1;
      if (int e2 = WriteRecordFd(fd, r)) logErr("Couldn't write metadata to file {} ({})", rec, errText(e2));
    }
  }
  ::close(fd);
}

// After a failed upload of entry: into the journal, loudly.
void keepPending(Export& ex, std::string_view entry, int r) {
  WriteBackState* w = stateOf(ex);
  if (!w) {
    logErr("Write-back of {} failed (error {}) and no journal keeps it", entry, r);
    return;
  }
  if (int e = w->journal.Add(entry)) {
    logErr("Write-back of {} failed (error {}) and could not be journaled ({})", entry, r, errText(e));
    return;
  }
  // Also when a commit journaled it already: the failure is news.
  logErr("Write-back of {} failed (error {}); kept in the write-back journal for retry", entry, r);
}

// Whether an upload that began when the entry's journal version was v
// carried its newest changes: no close put it in the journal meanwhile.
bool unchangedSince(WriteBackState* w, std::string_view entry, std::uint64_t v) {
  return !w || w->journal.Version(entry) == v;
}

// One upload of the file whole (no stream) under the entry's gate, begun at
// journal version v; the record follows the result.
int uploadWhole(Export& ex, std::string_view entry, std::uint64_t v) {
  WriteBackState* w = stateOf(ex);
  std::string data = DataPath(ex, entry);
  int r = ex.ops.putfile ? ex.ops.putfile(data.c_str(), std::string(entry).c_str(), nullptr) : kTimeout;
  logPutEnd(entry);
  if (r != 0) {
    logErr("Error putting file {}, error : {}", data, r);
    if (r == kTimeout) {
      Log(kLogError, "Transport Layer Timeout");
      if (w) w->down = true;
    }
    return asResult(r);
  }
  if (w) w->down = false;
  if (unchangedSince(w, entry, v)) markSynced(ex, entry);
  return 0;
}

// Whether the record asks for the write-back of a closed file (steps 2 and
// 3 of the close): a record changed through the cache, a directory that
// writes back or streams its files, an entry the filter lets through.
bool wantsWriteBack(Export& ex, std::string_view entry, bool streamed) {
  CacheStatRecord rec;
  if (!ReadMetafile(ex, entry, rec)) return false;
  if (rec.Origin == REMOTE && rec.Modified == 0) return false;
  std::string dir = parentOf(entry);
  // A directory that streams its files also takes a file whose stream
  // could not be started (or was lost) whole: its changes must arrive.
  if (!streamed && !HasMarker(ex, dir, kMarkerWriteBack) && !HasMarker(ex, dir, kMarkerStream)) return false;
  return Filtered(ex, entry, 1) == 0;
}

}  // namespace

namespace {

// Exports released while their journal waited (RetireExport).
std::mutex& retiredMu() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<std::unique_ptr<Export>>& retired() {
  static auto* v = new std::vector<std::unique_ptr<Export>>;
  return *v;
}

// Takes the retired exports on cacheDir (all when null) out of the list.
std::vector<std::unique_ptr<Export>> takeRetired(const std::string* cacheDir) {
  std::vector<std::unique_ptr<Export>> out;
  std::lock_guard lk(retiredMu());
  auto& v = retired();
  for (auto it = v.begin(); it != v.end();) {
    if (!cacheDir || (*it)->params.Cache_Dir == *cacheDir) {
      out.push_back(std::move(*it));
      it = v.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void stopAll(std::vector<std::unique_ptr<Export>> exs) {
  for (auto& e : exs) StopWriteBackRetry(*e);
}

}  // namespace

void RetireExport(std::unique_ptr<Export> ex) {
  if (!ex) return;
  WriteBackState* w = stateOf(*ex);
  bool keep = false;
  if (w) {
    std::lock_guard lk(w->mu);
    keep = !w->stop && w->timer.Joinable() && w->journal.Size() > 0;
  }
  if (!keep) {
    StopWriteBackRetry(*ex);
    return;
  }
  logErr("Export on {} released with {} files waiting in its write-back journal: retried while the module runs",
         ex->params.Cache_Dir, w->journal.Size());
  std::lock_guard lk(retiredMu());
  retired().push_back(std::move(ex));
}

void StopRetiredWriteBacks() { stopAll(takeRetired(nullptr)); }

int OpenWriteBack(Export& ex) {
  // A released export on the same cache directory hands its journal over.
  stopAll(takeRetired(&ex.params.Cache_Dir));
  auto w = std::make_shared<WriteBackState>(ex.params.Cache_Dir + "/writeback");
  if (int e = w->journal.Load()) {
    logErr("Could not open the write-back journal {} ({})", w->journal.dir(), errText(e));
    return e;
  }
  if (size_t n = w->journal.Size()) {
    logErr("Write-back journal {}: {} files pending", w->journal.dir(), n);
    for (const auto& e : w->journal.Entries()) logErr("Write-back pending: {}", e);
  }
  ex.writeBack = std::move(w);
  return 0;
}

Journal* WriteBackJournal(Export& ex) { return ex.writeBack ? &ex.writeBack->journal : nullptr; }

void StartWriteBackRetry(Export& ex, std::chrono::milliseconds interval) {
  WriteBackState* w = stateOf(ex);
  if (!w || w->timer.Joinable()) return;
  w->interval = std::max(interval, std::chrono::milliseconds(1));
  auto err = w->timer.Start([&ex, w] {
    std::unique_lock lk(w->mu);
    bool first = w->journal.Size() > 0;  // start-up: at once
    while (!w->stop) {
      if (!first) w->cv.wait_for(lk, w->interval, [&] { return w->stop || w->poked; });
      first = false;
      if (w->stop) break;
      w->poked = false;
      lk.unlock();
      RetryPending(ex);
      lk.lock();
    }
  });
  // The export serves all the same: closes still write back, and what
  // fails stays in the journal for the timer of a later start.
  if (err) logErr("Could not start the write-back retry timer ({}): pending files wait for a restart", err.text());
}

void StopWriteBackRetry(Export& ex) {
  if (WriteBackState* w = stateOf(ex)) w->Stop();
}

std::size_t RetryPending(Export& ex) {
  WriteBackState* w = stateOf(ex);
  if (!w) return 0;
  auto stopped = [&] {
    std::lock_guard lk(w->mu);
    return w->stop;
  };
  auto entries = w->journal.Entries();
  if (!entries.empty()) logInfo("Write-back journal: retrying {} pending files", entries.size());
  for (const auto& entry : entries) {
    if (stopped()) return w->journal.Size();
    {
      // Journaled at a commit and still open for writing: its close
      // writes it back, whole.
      std::lock_guard lk(w->filesMu);
      if (w->writers.contains(entry)) continue;
    }
    Gate gate(w, entry);
    std::uint64_t v = w->journal.Version(entry);
    if (v == 0) continue;  // a close wrote it back meanwhile
    struct stat st {};
    if (LstatBeneath(ex.dataRoot, relOf(entry), st) != 0 || !S_ISREG(st.st_mode)) {
      logErr("Write-back of {} dropped from the journal: the cached file is gone", entry);
      w->journal.RemoveIf(entry, v);
      continue;
    }
    int r = uploadWhole(ex, entry, v);
    if (r == 0) {
      // A close that joined the journal during the upload keeps it there.
      if (w->journal.RemoveIf(entry, v)) logInfo("Write-back of {} done from the journal", entry);
      continue;
    }
    logErr("Write-back of {} still pending (error {})", entry, -r);
    if (r == -kTimeout) break;  // the others would only wait for the budget too
  }
  // Files written without an open that have rested for an interval.
  if (!w->down) {
    std::vector<std::string> rested;
    {
      std::lock_guard lk(w->filesMu);
      auto now = Clock::now();
      for (const auto& [e, last] : w->dirty)
        if (now - last >= w->interval) rested.push_back(e);
    }
    for (const auto& e : rested) {
      if (stopped() || WriteBackDirty(ex, e) == -kTimeout) break;
    }
  }
  return w->journal.Size();
}

bool PendingWriteBack(const Export& ex, std::string_view entry) {
  WriteBackState* w = ex.writeBack.get();
  if (!w) return false;
  if (w->journal.Pending(entry)) return true;
  std::lock_guard lk(w->filesMu);
  return w->dirty.contains(entry) || w->writers.contains(entry);
}

bool PendingAtOrBelow(const Export& ex, std::string_view entry) {
  WriteBackState* w = ex.writeBack.get();
  if (!w) return false;
  auto within = [&](std::string_view e) {
    return e.starts_with(entry) && (e.size() == entry.size() || e[entry.size()] == '/');
  };
  for (const auto& e : w->journal.Entries())
    if (within(e)) return true;
  std::lock_guard lk(w->filesMu);
  for (const auto& [e, t] : w->dirty)
    if (within(e)) return true;
  for (const auto& [e, n] : w->writers)
    if (within(e)) return true;
  return false;
}

namespace {

// The new name of entry when a rename moves from to to; nullopt when the
// rename does not move it.
std::optional<std::string> movedName(std::string_view entry, std::string_view from, std::string_view to) {
  if (!entry.starts_with(from)) return std::nullopt;
  if (entry.size() != from.size() && entry[from.size()] != '/') return std::nullopt;
  return std::string(to) + std::string(entry.substr(from.size()));
}

// Moves the keys of one of the in-memory maps; join merges a value into
// one already held under the new name.
template <class M, class J>
void moveKeys(M& m, std::string_view from, std::string_view to, J join) {
  std::vector<std::pair<std::string, typename M::mapped_type>> moved;
  for (auto it = m.begin(); it != m.end();) {
    if (auto n = movedName(it->first, from, to)) {
      moved.emplace_back(std::move(*n), it->second);
      it = m.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [n, v] : moved) {
    auto [it, inserted] = m.try_emplace(n, v);
    if (!inserted) it->second = join(it->second, v);
  }
}

}  // namespace

void RenamePending(Export& ex, std::string_view from, std::string_view to) {
  WriteBackState* w = stateOf(ex);
  if (!w || from.empty() || to.empty() || from == to) return;
  // The new name first: a crash in between leaves both, and the old one
  // is dropped by the retry once its cached file is found gone.
  for (const auto& e : w->journal.Entries()) {
    auto n = movedName(e, from, to);
    if (!n) continue;
    if (int err = w->journal.Add(*n)) {
      logErr("Write-back of {} renamed to {} could not be journaled ({}); kept under the old name", e, *n,
             errText(err));
      continue;
    }
    w->journal.Remove(e);
    logInfo("Write-back pending for {} moves to {}", e, *n);
  }
  std::lock_guard lk(w->filesMu);
  moveKeys(w->dirty, from, to, [](Clock::time_point a, Clock::time_point b) { return std::max(a, b); });
  moveKeys(w->writers, from, to, [](int a, int b) { return a + b; });
}

int OpenForWrite(Export& ex, std::string_view entry, bool noCreate, bool forWriting, bool withState,
                 std::int64_t* stream) {
  if (stream) *stream = 0;
  if (!ex.Enabled() || entry.empty()) return 0;
  if (forWriting || !noCreate) {
    if (MetadataUpdate(ex, entry, 2, 0, noCreate ? 1 : 0, forWriting ? 1 : 0, 0) != 0) {
      std::string data = DataPath(ex, entry);
      logErr("Metadata update failed for path: {}, {}, {}\n", parentOf(data),
             data.substr(data.rfind('/') + 1), entry);
    }
  }
  if (!forWriting || !ex.params.Download_Enable) return 0;
  if (!withState) {
    MarkDirty(ex, entry);
    return 0;
  }
  if (WriteBackState* w = stateOf(ex)) {
    std::lock_guard lk(w->filesMu);
    ++w->writers[std::string(entry)];
  }
  if (!stream || !HasMarker(ex, parentOf(entry), kMarkerStream)) return 0;
  int r = LookupDownload(ex, entry, true, stream);
  if (*stream < 0) *stream = 0;
  return r;
}

int CloseAfterWrite(Export& ex, std::string_view entry, std::int64_t stream, bool changed) {
  if (WriteBackState* w = stateOf(ex)) {
    std::lock_guard lk(w->filesMu);
    auto it = w->writers.find(entry);
    if (it != w->writers.end() && --it->second <= 0) w->writers.erase(it);
  }
  if (!ex.Enabled() || !ex.params.Download_Enable || entry.empty()) return 0;
  if (!changed && stream <= 0) return 0;
  return LookupClose(ex, entry, &stream);
}

int LookupDownload(Export& ex, std::string_view entry, bool force, std::int64_t* stream) {
  CacheStatRecord rec;
  if (!ReadMetafile(ex, entry, rec)) return 0;
  if (rec.Origin == REMOTE && rec.Modified == 0 && !force) return 0;
  if (!HasMarker(ex, parentOf(entry), kMarkerStream)) return 0;
  if (Filtered(ex, entry, 1) != 0) return 0;
  std::string data = DataPath(ex, entry);
  int r = ex.ops.putfile ? ex.ops.putfile(data.c_str(), std::string(entry).c_str(), stream) : kTimeout;
  logPutEnd(entry);
  if (r != 0) {
    // Any failure is one: the record is not marked.
    logErr("Error putting file {}, error : {}", data, r);
    if (r == kTimeout) Log(kLogError, "Transport Layer Timeout");
    if (stream) *stream = 0;
    return asResult(r);
  }
  if (force) markSynced(ex, entry);
  return 0;
}

int LookupClose(Export& ex, std::string_view entryView, std::int64_t* stream) {
  std::string entry(entryView);
  bool streamed = stream && *stream > 0;
  if (!wantsWriteBack(ex, entry, streamed)) {
    // A stream is ended whatever the record says (an excluded entry's
    // stream was never started).
    if (streamed && ex.ops.closestream) (void)ex.ops.closestream(*stream, DataPath(ex, entry).c_str());
    if (stream) *stream = 0;
    return 0;
  }
  WriteBackState* w = stateOf(ex);
  if (!streamed && w && w->down && w->journal.Size() > 0) {
    // The on-prem side did not answer the last upload: no host thread
    // waits a budget for it again; the timer retries.
    if (w->journal.Add(entry) == 0) {
      logErr("Write-back of {} deferred to the journal: the on-prem side did not answer the last one", entry);
      return -kTimeout;
    }
  }
  Gate gate(w, entry);
  // A close deferred to the journal while this one uploads moves the
  // version on: its changes may have come too late for this upload.
  std::uint64_t v = w ? w->journal.Version(entry) : 0;
  std::string data = DataPath(ex, entry);
  int r;
  if (streamed) {
    r = ex.ops.closestream ? ex.ops.closestream(*stream, data.c_str()) : kTimeout;
    *stream = 0;
    logPutEnd(entry);
    if (r != 0) logErr("Error putting file {}, error : {}", data, r);
    if (r == 0 && unchangedSince(w, entry, v)) markSynced(ex, entry);
    r = asResult(r);
  } else {
    if (stream) *stream = 0;
    r = uploadWhole(ex, entry, v);
  }
  if (r != 0) {
    keepPending(ex, entry, -r);
    return r;
  }
  if (w && v != 0 && w->journal.RemoveIf(entry, v))
    logInfo("Write-back of {} done; removed from the write-back journal", entry);
  // The on-prem side answers: what waits in the journal goes now.
  if (w && w->journal.Size() > 0) w->Poke();
  return 0;
}

void ForwardWrite(Export& ex, std::int64_t stream, std::span<const iovec> iov, std::size_t amount,
                  std::int64_t off) {
  if (!ex.params.Download_Enable || stream == 0 || !ex.ops.write) return;
  auto send = [&](const char* p, std::size_t n) {
    (void)ex.ops.write(stream, p, static_cast<std::int32_t>(n), off);
    off += static_cast<std::int64_t>(n);
  };
  if (amount > 0 && !iov.empty() && iov[0].iov_len >= amount) {
    // The whole write lies in its first buffer (the usual case): sent as
    // it is, in pieces.
    const char* p = static_cast<const char*>(iov[0].iov_base);
    for (std::size_t at = 0; at < amount; at += kStreamPiece) send(p + at, std::min(kStreamPiece, amount - at));
    return;
  }
  std::unique_ptr<char[]> gather;
  std::size_t gathered = 0;
  auto flush = [&] {
    send(gather.get(), gathered);
    gathered = 0;
  };
  bool sent = false;
  for (const iovec& v : iov) {
    if (amount == 0) break;
    std::size_t len = std::min(v.iov_len, amount);
    amount -= len;
    const char* p = static_cast<const char*>(v.iov_base);
    if (len > kStreamPiece) {
      // Too big to gather: what is gathered goes first, then this buffer
      // in pieces of its own.
      if (gathered > 0) flush();
      for (std::size_t at = 0; at < len; at += kStreamPiece) send(p + at, std::min(kStreamPiece, len - at));
      sent = true;
      continue;
    }
    if (gathered + len > kStreamPiece) {
      flush();
      sent = true;
    }
    if (!gather) gather = std::make_unique_for_overwrite<char[]>(kStreamPiece);
    std::memcpy(gather.get() + gathered, p, len);
    gathered += len;
  }
  if (gathered > 0 || !sent) {
    if (!gather) {
      char none = 0;
      (void)ex.ops.write(stream, &none, 0, off);
      return;
    }
    flush();
  }
}

int CommitWrite(Export& ex, std::string_view entry) {
  WriteBackState* w = stateOf(ex);
  if (!w || entry.empty()) return 0;
  bool open;
  {
    std::lock_guard lk(w->filesMu);
    open = w->writers.contains(entry);
  }
  if (!open) {
    if (WriteBackDirty(ex, entry) == 0 || w->journal.Pending(entry)) return 0;
    return -EIO;
  }
  if (!ex.Enabled() || !ex.params.Download_Enable || !wantsWriteBack(ex, entry, false)) return 0;
  if (int e = w->journal.Add(entry)) {
    logErr("Commit of {}: the file could not be journaled for its write-back ({})", entry, errText(e));
    return -EIO;
  }
  return 0;
}

int StableWrite(Export& ex, std::string_view entry) {
  WriteBackState* w = stateOf(ex);
  if (!w || entry.empty() || !ex.Enabled() || !ex.params.Download_Enable) return 0;
  // A file journaled already only moves its version on (no disk write), so
  // that an upload begun before this write does not take it out.
  if (!w->journal.Pending(entry) && !wantsWriteBack(ex, entry, false)) return 0;
  if (int e = w->journal.Add(entry)) {
    logErr("Stable write to {}: the file could not be journaled for its write-back ({})", entry, errText(e));
    return -EIO;
  }
  return 0;
}

void MarkDirty(Export& ex, std::string_view entry) {
  if (!ex.Enabled() || !ex.params.Download_Enable || entry.empty()) return;
  WriteBackState* w = stateOf(ex);
  if (!w) return;
  bool first;
  {
    std::lock_guard lk(w->filesMu);
    auto [it, inserted] = w->dirty.try_emplace(std::string(entry), Clock::now());
    if (!inserted) it->second = Clock::now();
    first = inserted;
  }
  // The record says changed, so that nothing fetches over the new content.
  if (first && MetadataUpdate(ex, entry, 2, 0, 0, 1, 0) != 0)
    logErr("Metadata update failed for path: {}", entry);
}

int WriteBackDirty(Export& ex, std::string_view entry) {
  WriteBackState* w = stateOf(ex);
  if (!w || entry.empty()) return 0;
  {
    std::lock_guard lk(w->filesMu);
    auto it = w->dirty.find(entry);
    if (it == w->dirty.end()) return 0;
    w->dirty.erase(it);
  }
  if (!ex.Enabled() || !ex.params.Download_Enable) return 0;
  return LookupClose(ex, entry, nullptr);
}

}  // namespace cache
