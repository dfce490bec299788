#include "fsal/cache/snapshot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "fsal/cache/capi_export.h"
#include "fsal/cache/fetch.h"
#include "fsal/cache/record.h"
#include "fsal/cache/snapshot_capi.h"
#include "fsal/cache/store.h"
#include "fsal/cache/writeback.h"
#include "fsal/cache/helpers.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zfile/zfile.h"

namespace cache {

namespace {

using namespace detail;

constexpr int kLogDebug = 7;
constexpr int kTimeout = 10006;

std::string dirRel(std::string_view entry) {
  std::string r = relOf(entry);
  return r.empty() ? "." : r;
}
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// The export's sync time and backup level change under host threads that
// read them: every access here is atomic.
std::int64_t syncTimeOf(const Export& ex) {
  return std::atomic_ref<std::int64_t>(const_cast<std::int64_t&>(ex.syncTime)).load();
}
std::int32_t backupLevelOf(const Export& ex) {
  return std::atomic_ref<std::int32_t>(const_cast<std::int32_t&>(ex.backupLevel)).load();
}

// A time as the snapshot texts print it, in the process's time zone.
std::string timeText(std::int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (!::localtime_r(&tt, &tm)) return std::to_string(t);
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, "%a %Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = list.find(',', i);
    out.emplace_back(list.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Whether the mount point occurs in the path as whole path components: at
// the start of a component, ending at the path's end or before a "/". "/"
// holds every path; an empty one none.
bool holdsMountPoint(std::string_view path, std::string_view mount) {
  while (mount.size() > 1 && mount.back() == '/') mount.remove_suffix(1);
  if (mount.empty()) return false;
  if (mount == "/") return !path.empty() && path.front() == '/';
  for (size_t at = path.find(mount); at != std::string_view::npos; at = path.find(mount, at + 1)) {
    bool startOk = mount.front() == '/' || at == 0 || path[at - 1] == '/';
    size_t end = at + mount.size();
    bool endOk = end == path.size() || path[end] == '/';
    if (startOk && endOk) return true;
  }
  return false;
}

// ---- the registry ---------------------------------------------------------------------

struct Slot {
  Export* ex = nullptr;
  InvalidateFn invalidate;
  int users = 0;         // guarded by Registry::mu
  bool removed = false;  // guarded by Registry::mu
};

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::int64_t, std::shared_ptr<Slot>> slots;
  // Entries replaced under their id whose export is not released yet: its
  // release still waits for the requests that use them.
  std::vector<std::shared_ptr<Slot>> replaced;
};

// The entry the calling thread's request uses: the host's hook may release
// that export on this very thread, which must not wait for itself.
thread_local const Slot* tlsSlot = nullptr;
Registry& registry() {
  static Registry* r = new Registry;  // host threads use it until the process ends
  return *r;
}

// One use of a registered export; the export stays while it lives.
class Use {
 public:
  explicit Use(std::int64_t id) {
    Registry& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.slots.find(id);
    if (it == r.slots.end()) return;
    slot_ = it->second;
    ++slot_->users;
    outer_ = std::exchange(tlsSlot, slot_.get());
  }
  ~Use() {
    if (!slot_) return;
    tlsSlot = outer_;
    Registry& r = registry();
    {
      std::lock_guard lk(r.mu);
      --slot_->users;
    }
    r.cv.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Slot* operator->() const { return slot_.get(); }
  explicit operator bool() const { return slot_ != nullptr; }

  // Whether the export was released (by the host's hook on this thread):
  // nothing of it may be touched any more.
  bool Removed() const {
    std::lock_guard lk(registry().mu);
    return slot_->removed;
  }
  // The host's hook, while the export is there.
  void Invalidate(const std::string& entry) const {
    if (slot_->invalidate && !Removed()) slot_->invalidate(entry);
  }
  InvalidateFn Hook() const {
    if (!slot_->invalidate) return {};
    return [this](const std::string& entry) { Invalidate(entry); };
  }

 private:
  std::shared_ptr<Slot> slot_;
  const Slot* outer_ = nullptr;
};

std::mutex& pendingMu() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::function<bool(const Export&, std::string_view)>& pendingOverride() {
  static auto* f = new std::function<bool(const Export&, std::string_view)>;
  return *f;
}
bool pending(const Export& ex, std::string_view entry) {
  std::function<bool(const Export&, std::string_view)> f;
  {
    std::lock_guard lk(pendingMu());
    f = pendingOverride();
  }
  return f ? f(ex, entry) : PendingWriteBack(ex, entry);
}

// Appends text to out (size bytes with its terminating zero) while room is
// left; out always stays terminated.
void append(char* out, int size, std::string_view text) {
  size_t used = std::strlen(out);
  size_t cap = static_cast<size_t>(size);
  if (used + 1 >= cap) return;
  size_t n = std::min(text.size(), cap - 1 - used);
  std::memcpy(out + used, text.data(), n);
  out[used + n] = '\0';
}
void setText(char* buf, int size, std::string_view text) {
  if (size <= 0) return;
  buf[0] = '\0';
  append(buf, size, text);
}

// ---- markers --------------------------------------------------------------------------

struct MarkerKind {
  std::string_view name;
  int hierType;  // the type of UpdateMetadataHier
  bool Params::*flag;
};
constexpr MarkerKind kFetch{kMarkerFetch, 0, &Params::Upload_Enable};
constexpr MarkerKind kWriteBack{kMarkerWriteBack, 1, &Params::Download_Enable};
constexpr MarkerKind kStream{kMarkerStream, 2, &Params::Download_Enable};
constexpr MarkerKind kSync{kMarkerSync, 3, &Params::Sync_Enable};

// Flags only ever go from off to on while host threads read them.
void switchOn(bool& flag) { std::atomic_ref<bool>(flag).store(true); }

// Applies one mode to one marker of the directory; the answer that ends the
// request, or nullopt to go on.
std::optional<std::string> applyMode(Export& ex, std::string_view dir, const MarkerKind& k, int mode) {
  std::string rel = dirRel(dir) + "/" + std::string(k.name);
  std::string shown = MetaPath(ex, dir) + "/" + std::string(k.name);
  switch (mode) {
    case 1: {
      int fd = OpenBeneath(ex.metaRoot, rel, O_WRONLY | O_CREAT | O_SYNC, 0644);
      if (fd < 0) return fmt::format("Couldn't create metadata file {}, error {}\n", shown, errText(errno));
      zfile::Close(fd);
      switchOn(ex.params.*k.flag);
      return std::nullopt;
    }
    case 2:
      UpdateMetadataHier(ex, dir, k.hierType, 2);
      switchOn(ex.params.*k.flag);
      switchOn(ex.params.Hier_Enable);
      return std::nullopt;
    case 3: {
      int dfd = OpenBeneath(ex.metaRoot, dirRel(dir), O_PATH | O_DIRECTORY);
      int e = dfd < 0 ? errno : 0;
      if (dfd >= 0) {
        if (::unlinkat(dfd, std::string(k.name).c_str(), 0) != 0) e = errno;
        ::close(dfd);
      }
      if (e != 0 && e != ENOENT)
        Log(kLogError, fmt::format("Could not unlink cache meta file: {} ({})", shown, errText(e)));
      return std::nullopt;
    }
    case 4:
      UpdateMetadataHier(ex, dir, k.hierType, 4);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void replaceFilters(Export& ex, const struct Snapshot& req) {
  std::string ui = text(req.upload_include), ue = text(req.upload_exclude), di = text(req.download_include),
              de = text(req.download_exclude);
  if (ui.empty() && ue.empty() && di.empty() && de.empty()) return;
  Export::Filters f;
  if (auto live = ex.LiveFilters()) {
    f = *live;
  } else {
    f = {ex.params.Upload_include, ex.params.Upload_exclude, ex.params.Download_include, ex.params.Download_exclude};
  }
  if (!ui.empty()) f.Upload_include = ui;
  if (!ue.empty()) f.Upload_exclude = ue;
  if (!di.empty()) f.Download_include = di;
  if (!de.empty()) f.Download_exclude = de;
  ex.SetFilters(std::move(f));
}

// Rewrites a file's record as remote and rebuilds its placeholder.
std::optional<std::string> refreshFile(Export& ex, const std::string& entry, const struct stat& st,
                                       const struct Snapshot& req, const InvalidateFn& invalidate) {
  std::string rec = RecordPath(ex, entry);
  // A file whose content here is newer than the on-prem copy until the
  // journal has written it back: the refresh would lose it. Asked again
  // under the record's lock, which a writer through the cache takes too.
  auto skipped = [&] {
    std::string line = fmt::format("Snapshot: {} skipped, local changes not written back yet", entry);
    Log(kLogInfo, line);
    return line;
  };
  if (pending(ex, entry)) return skipped();
  // A fetch of the file that goes on holds its record: the refresh waits
  // for it, whatever its outcome, then rebuilds.
  (void)WaitFetched(ex, entry, -1);
  CacheStatRecord fresh;
  fresh.BackupLevel = backupLevelOf(ex);
  fresh.Origin = REMOTE;
  fresh.CurrentLocation = REMOTE;
  fresh.st = StatImage::From(st);

  int fd = OpenBeneath(ex.metaRoot, relOf(entry) + ".stat", O_WRONLY | O_SYNC);
  bool created = false;
  if (fd < 0) {
    struct stat pst {};
    std::string parentRel = dirRel(parentOf(entry));
    if (LstatBeneath(ex.metaRoot, parentRel, pst) != 0 || !S_ISDIR(pst.st_mode)) {
      replaceFilters(ex, req);
      return std::nullopt;
    }
    fd = OpenBeneath(ex.metaRoot, relOf(entry) + ".stat", O_WRONLY | O_CREAT | O_SYNC, 0644);
    if (fd < 0) {
      std::string e = errText(errno);
      Log(kLogError, fmt::format("Couldn't write metadata to file {} ({})", rec, e));
      return fmt::format("Failed Snapshot: Couldn't write metadata to file {} ({})", rec, e);
    }
    created = true;
  }
  if (int e = LockRecord(fd, F_WRLCK, kExclusiveLockLen)) {
    zfile::Close(fd);
    Log(kLogError, fmt::format("Couldn't lock metadata file {} ({})", rec, errText(e)));
    return fmt::format("Failed Snapshot: Couldn't lock metadata file {} ({})", rec, errText(e));
  }
  if (pending(ex, entry)) {
    zfile::Close(fd);
    return skipped();
  }
  if (int e = WriteRecordFd(fd, fresh)) {
    zfile::Close(fd);
    Log(kLogError, fmt::format("Couldn't write metadata to file {} ({})", rec, errText(e)));
    return fmt::format("Failed Snapshot: Couldn't write metadata to file {} ({})", rec, errText(e));
  }
  // The record stays locked until the data file is rebuilt: a writer or a
  // fetch through the cache that came in between would lose its content.
  CreateDataPath(ex, entry, nullptr, st);
  zfile::Close(fd);
  // A record made here answers nothing; the filters of the request apply.
  if (created) replaceFilters(ex, req);
  // Last: the host's hook may release the export.
  if (invalidate) {
    invalidate(entry);
    invalidate(parentOf(entry));
  }
  if (created) return std::nullopt;
  return fmt::format("Snapshot: {} snapshot updated", entry);
}

}  // namespace

// ---- the registry ---------------------------------------------------------------------

void RegisterExport(std::int64_t id, Export* ex, InvalidateFn invalidate) {
  Registry& r = registry();
  auto slot = std::make_shared<Slot>();
  slot->ex = ex;
  slot->invalidate = std::move(invalidate);
  {
    std::lock_guard lk(r.mu);
    auto& at = r.slots[id];
    if (at) r.replaced.push_back(std::move(at));
    at = std::move(slot);
  }
  static std::once_flag once;
  std::call_once(once, [] { zyl_register_snapshot_routine(create_snapshot_wrapper); });
}

void UnregisterExport(const Export* ex) {
  Registry& r = registry();
  std::unique_lock lk(r.mu);
  std::vector<std::shared_ptr<Slot>> gone;
  for (auto it = r.slots.begin(); it != r.slots.end();) {
    if (it->second->ex == ex) {
      gone.push_back(it->second);
      it = r.slots.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = r.replaced.begin(); it != r.replaced.end();) {
    if ((*it)->ex == ex) {
      gone.push_back(*it);
      it = r.replaced.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& s : gone) s->removed = true;
  // The calling thread's own request (the release runs inside its hook)
  // is not waited for; it stops touching the export once the hook returns.
  r.cv.wait(lk, [&] {
    return std::all_of(gone.begin(), gone.end(),
                       [](const auto& s) { return s->users == (s.get() == tlsSlot ? 1 : 0); });
  });
}

// ---- the routines ---------------------------------------------------------------------

int ParseDepth(const char* t) {
  if (!t) return 0;
  long long v = 0;
  for (const char* p = t; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(v);
}

std::string ShowSnapshot(const Export& ex) {
  return fmt::format("Snapshot time set to {}\n", timeText(syncTimeOf(ex)));
}

std::optional<std::string> CreateSnapshot(Export& ex) {
  // An export without caching has no cache directory to keep a sync time in.
  if (!ex.Enabled()) return std::nullopt;
  std::atomic_ref<std::int64_t> sync(ex.syncTime);
  std::int64_t old = sync.load();
  // The sync time only moves forward: two snapshots within one second (or
  // a clock set back) still make every record stale.
  std::int64_t now = std::max<std::int64_t>(static_cast<std::int64_t>(std::time(nullptr)), old + 1);
  sync.store(now);
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(now) >> (8 * i));
  int fd = eintr([&] { return ::open(ex.epochFile.c_str(), O_WRONLY | O_CREAT | O_SYNC | O_CLOEXEC, 0644); });
  int e = 0;
  if (fd < 0) {
    e = errno;
  } else {
    ssize_t w = ::pwrite(fd, b, sizeof b, 0);
    if (w != static_cast<ssize_t>(sizeof b)) e = w < 0 ? errno : EIO;
    zfile::Close(fd);
  }
  if (e) Log(kLogError, fmt::format("Couldn't write sync time to file {} ({})", ex.epochFile, errText(e)));
  return fmt::format("Snapshot time set from {} to {}\n", timeText(old), timeText(now));
}

std::optional<std::string> UpdateSnapshot(const struct Snapshot& req, Export& ex, const InvalidateFn& invalidate) {
  if (!ex.Enabled()) return std::nullopt;
  std::string p = text(req.paths);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return std::string("Invalid path\n");
  // The path comes from the on-prem side: it must name an entry of the
  // tree, and its record path must open whole.
  if (p.front() != '/' || !SafeEntryPath(p) || ex.metaRoot.size() + p.size() + 6 >= PATH_MAX ||
      ex.dataRoot.size() + p.size() + 1 >= PATH_MAX)
    return fmt::format("Invalid path {}\n", p);
  std::string parent = parentOf(p);
  struct stat pst {};
  if (LstatBeneath(ex.metaRoot, dirRel(parent), pst) != 0 || !S_ISDIR(pst.st_mode))
    return fmt::format("Invalid path {}\n", MetaPath(ex, parent));

  struct stat st {};
  int r = ex.ops.getattr ? ex.ops.getattr(nullptr, p.c_str(), &st, nullptr, nullptr) : kTimeout;
  if (r != 0) return fmt::format("Failed Snapshot: Lookup failed file {}, error: {}\n", p, r);

  if (!S_ISDIR(st.st_mode)) return refreshFile(ex, p, st, req, invalidate);

  if (HasMarker(ex, p, kMarkerNoCache)) return std::string();
  struct Step {
    const char* depth;
    const MarkerKind* kinds[3];
  } steps[] = {
      {req.upload_depth, {&kFetch}},
      {req.download_depth, {&kWriteBack}},
      {req.stream_depth, {&kStream}},
      {req.sync_depth, {&kSync}},
      {req.hybrid_depth, {&kFetch, &kWriteBack, &kSync}},
  };
  for (const Step& s : steps) {
    int mode = ParseDepth(s.depth);
    for (const MarkerKind* k : s.kinds) {
      if (!k) continue;
      if (auto answer = applyMode(ex, p, *k, mode)) return answer;
    }
  }
  replaceFilters(ex, req);
  // Names the host found missing or present under the old markers and
  // filters are asked of the module again.
  if (invalidate) invalidate(p);
  return std::nullopt;
}

std::string GetBackupLevel(const Export& ex) { return std::to_string(backupLevelOf(ex)); }

std::string SetBackupLevel(Export& ex, std::int32_t level) {
  int fd = eintr([&] { return ::open(ex.backupFile.c_str(), O_WRONLY | O_CLOEXEC); });
  if (fd < 0) {
    Log(kLogInfo, fmt::format("Failed to open backup file {}\n", ex.backupFile));
    return "0";
  }
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(static_cast<std::uint32_t>(level) >> (8 * i));
  ssize_t w = ::pwrite(fd, b, sizeof b, 0);
  std::string answer = "1";
  if (w == static_cast<ssize_t>(sizeof b)) {
    std::atomic_ref<std::int32_t>(ex.backupLevel).store(level);
  } else {
    Log(kLogError, fmt::format("Failed to write backup level to file {}\n", ex.backupFile));
    answer = "0";
  }
  zfile::Close(fd);
  return answer;
}

int CreateSnapshotWrapper(const struct Snapshot* req, int size, char* out, char* err) {
  if (!out || !err || size <= 0) return 1;
  setText(out, size, "");
  setText(err, size, "");
  if (!req) {
    setText(err, size, "Invalid snapshot request");
    return 1;
  }
  std::vector<std::string> mounts = splitList(text(req->mount_point));
  auto fail = [&](std::string msg) {
    Log(kLogDebug, msg);
    setText(err, size, msg);
    return 1;
  };
  std::string paths = text(req->paths);
  if (!paths.empty()) {
    for (const std::string& path : splitList(paths)) {
      if (path.empty()) continue;
      std::int64_t id = -1;
      for (size_t i = 0; i < mounts.size(); ++i)
        if (holdsMountPoint(path, mounts[i])) {
          id = 1000 + static_cast<std::int64_t>(i);
          break;
        }
      if (id < 0) continue;
      Use use(id);
      if (!use) return fail(fmt::format("lookup_export failed for {}", path));
      if (!use->ex->Enabled()) {
        Log(kLogInfo, fmt::format("Snapshot skipped for {}: caching is off", path));
        continue;
      }
      struct Snapshot one = *req;
      one.paths = const_cast<char*>(path.c_str());
      if (auto answer = UpdateSnapshot(one, *use->ex, use.Hook())) {
        append(out, size, *answer);
        append(out, size, " ");
      }
    }
    return 0;
  }
  std::string tag = text(req->reset_log_tag);
  for (size_t i = 0; i < mounts.size(); ++i) {
    if (mounts[i].empty()) continue;
    Use use(1000 + static_cast<std::int64_t>(i));
    if (!use) return fail(fmt::format("lookup_export failed for {}", mounts[i]));
    Export& ex = *use->ex;
    if (!ex.Enabled()) {
      Log(kLogInfo, fmt::format("Snapshot skipped for {}: caching is off", mounts[i]));
      continue;
    }
    if (auto answer = CreateSnapshot(ex)) {
      append(out, size, *answer);
      append(out, size, " ");
    }
    if (!tag.empty()) {
      ex.resetLog = true;
      Log(kLogError, fmt::format("Reset log for {}", tag));
    }
    // Names and attributes the host holds are compared again (last: the
    // host's hook may release the export).
    std::string root = ex.ExportRootEntry();
    use.Invalidate("");
    if (!root.empty()) use.Invalidate(root);
  }
  return 0;
}

// ---- the dump -------------------------------------------------------------------------

void PrintStat(const struct stat& st) {
  std::printf("\tst_dev : %ld\n", static_cast<long>(st.st_dev));
  std::printf("\tst_ino : %ld\n", static_cast<long>(st.st_ino));
  std::printf("\tst_mode : %u\n", static_cast<unsigned>(st.st_mode));
  std::printf("\tst_nlink : %ld\n", static_cast<long>(st.st_nlink));
  std::printf("\tst_uid : %d\n", static_cast<int>(st.st_uid));
  std::printf("\tst_gid : %d\n", static_cast<int>(st.st_gid));
  std::printf("\tst_rdev : %ld\n", static_cast<long>(st.st_rdev));
  std::printf("\tst_size : %ld\n", static_cast<long>(st.st_size));
  std::printf("\tst_blksize : %ld\n", static_cast<long>(st.st_blksize));
  std::printf("\tst_blocks : %ld\n", static_cast<long>(st.st_blocks));
  std::printf("\tatime : %ld\n", static_cast<long>(st.st_atim.tv_sec));
  std::printf("\tmtime : %ld\n", static_cast<long>(st.st_mtim.tv_sec));
}

void ShowCache(const Export* ex, std::string_view entryView) {
  if (!ex) {
    std::printf("Export not available\n");
    std::fflush(stdout);
    return;
  }
  std::string entry(entryView);
  auto location = [](std::uint32_t l) -> const char* {
    switch (l) {
      case LOCAL:
        return "LOCAL";
      case REMOTE:
        return "REMOTE";
      case UNKNOWN:
        return "UNKNOWN";
    }
    return "Missing case statement";
  };
  std::printf("Snapshot time : %s\n", timeText(syncTimeOf(*ex)).c_str());
  std::printf("Metadata : \n");
  std::string rec = RecordPath(*ex, entry);
  bool safe = SafeEntryPath(entry);
  struct stat rst {};
  if (!safe || ::stat(rec.c_str(), &rst) != 0) {
    std::printf("\tCouldn't find metadata  file %s (%s)", rec.c_str(), errText(safe ? errno : EINVAL).c_str());
  } else {
    CacheStatRecord r;
    int fd = eintr([&] { return ::open(rec.c_str(), O_RDONLY | O_CLOEXEC); });
    int e = fd < 0 ? errno : ReadRecordFd(fd, r);
    if (fd >= 0) zfile::Close(fd);
    if (e != 0) {
      std::printf("\tCouldn't read metadata  file %s (%s)", rec.c_str(), errText(e).c_str());
    } else {
      std::printf("\tOrigin :  %s\n", location(r.Origin));
      std::printf("\tCurrent Location :  %s\n", location(r.CurrentLocation));
      std::printf("\tFile/Dir Sync time %s\n", timeText(static_cast<std::int64_t>(r.SyncTime)).c_str());
      PrintStat(r.st.ToStat());
    }
  }
  std::printf("Data : \n");
  std::string data = DataPath(*ex, entry);
  struct stat dst {};
  if (!safe || ::stat(data.c_str(), &dst) != 0)
    std::printf("\tCouldn't find data  file %s (%s)", data.c_str(), errText(safe ? errno : EINVAL).c_str());
  else
    PrintStat(dst);
  std::fflush(stdout);
}

void ShowCacheById(std::int64_t id, std::string_view entry) {
  Use use(id);
  ShowCache(use ? use->ex : nullptr, entry);
}

void SetWritebackPendingForTest(std::function<bool(const Export&, std::string_view)> fn) {
  std::lock_guard lk(pendingMu());
  pendingOverride() = std::move(fn);
}

}  // namespace cache

// ---- the C interface ------------------------------------------------------------------

namespace {

// A routine's answer in the calling thread's buffer of that routine (cut to
// the buffer's size).
template <size_t N>
const char* keep(char (&buf)[N], const std::optional<std::string>& answer) {
  if (!answer) return nullptr;
  size_t n = std::min(answer->size(), N - 1);
  std::memcpy(buf, answer->data(), n);
  buf[n] = '\0';
  return buf;
}

cache::Export* ctx(zylfs_export* ex) { return ex && ex->ex && ex->ex->Enabled() ? ex->ex.get() : nullptr; }

}  // namespace

extern "C" {

void zylfs_snapshot_register(int64_t id, zylfs_export* ex, zylfs_invalidate_fn fn, void* host) {
  if (!ex || !ex->ex) return;
  cache::InvalidateFn inv;
  if (fn) inv = [fn, host, id](const std::string& entry) { fn(host, id, entry.c_str()); };
  cache::RegisterExport(id, ex->ex.get(), std::move(inv));
}

void zylfs_snapshot_unregister(zylfs_export* ex) {
  if (ex && ex->ex) cache::UnregisterExport(ex->ex.get());
}

const char* zylfs_show_snapshot(zylfs_export* ex) {
  thread_local char buf[4096];
  cache::Export* e = ctx(ex);
  return keep(buf, e ? std::optional<std::string>(cache::ShowSnapshot(*e)) : std::nullopt);
}

const char* zylfs_create_snapshot(zylfs_export* ex) {
  thread_local char buf[4096];
  cache::Export* e = ctx(ex);
  return keep(buf, e ? cache::CreateSnapshot(*e) : std::nullopt);
}

const char* zylfs_update_snapshot(struct Snapshot* request, zylfs_export* ex) {
  thread_local char buf[4096];
  cache::Export* e = ctx(ex);
  return keep(buf, e && request ? cache::UpdateSnapshot(*request, *e) : std::nullopt);
}

const char* zylfs_get_backup_level(zylfs_export* ex) {
  thread_local char buf[10];
  return keep(buf, ex && ex->ex ? cache::GetBackupLevel(*ex->ex) : std::string("0"));
}

const char* zylfs_set_backup_level(zylfs_export* ex, int32_t level) {
  thread_local char buf[10];
  return keep(buf, ex && ex->ex ? cache::SetBackupLevel(*ex->ex, level) : std::string("0"));
}

int create_snapshot_wrapper(struct Snapshot* request, int size, char* out, char* err) {
  return cache::CreateSnapshotWrapper(request, size, out, err);
}

void zylfs_show_cache_id(int64_t id, const char* entry) { cache::ShowCacheById(id, entry ? entry : ""); }

void PrintStat(const struct stat* st) {
  if (st) cache::PrintStat(*st);
  std::fflush(stdout);
}

}  // extern "C"
