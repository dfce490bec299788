// The per-export context of the cache layer: the export's CACHE settings
// (the module's own copy), its cache tree, sync time and backup level, and
// its table of remote operations. The host adapter makes one per export
// (NewExport), keeps it in the export's module slot and hands it to every
// call; nothing here reaches for a request context of the host.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fsal/cache/params.h"
#include "fsal/zylws/bridge.h"

namespace cache {

// The CACHE block, owned texts.
struct Params {
  bool Enable_Cache = true;
  bool Download_Enable = false;
  bool Upload_Enable = false;
  bool Hier_Enable = false;
  bool Sync_Enable = false;
  std::string Cache_Dir;
  std::string Sync_Time = "latest";
  std::int32_t Local_UserId = 1000;
  std::int32_t Local_GroupId = 1000;
  std::string Cache_Conf;
  std::uint32_t umask = 0;
  std::string Transport = "SSH";
  std::string Secret_Access_Key;
  std::string Sec_Label_Xattr = "security.selinux";
  std::int32_t Zylfs_Timeout = 900;
  std::string Bucket_Prefix;
  std::string Cloud_Provider;
  std::int32_t Backup_Level = 0;
  std::string Upload_include;
  std::string Upload_exclude;
  std::string Download_include;
  std::string Download_exclude;
  bool Archive = false;

  // A copy of the adapter's record; an empty Cache_Dir switches
  // Enable_Cache off.
  static Params From(const zylfs_cache_params& p);
};

// The marker files of a meta directory.
inline constexpr std::string_view kMarkerFetch = "zylvanta.mstat";      // m: fetch on lookup
inline constexpr std::string_view kMarkerWriteBack = "zylvanta.dstat";  // d: write back on close
inline constexpr std::string_view kMarkerStream = "zylvanta.tstat";     // t: stream while written
inline constexpr std::string_view kMarkerSync = "zylvanta.sstat";       // s: lock sync
inline constexpr std::string_view kMarkerNoCache = "zylvanta.nstat";    // n: not cached
inline constexpr std::string_view kMarkerAutomount = "zylvanta.astat";  // a: on-prem mount point
bool IsMarkerName(std::string_view name);

// Directory listing hook (the listing layer): lists the directory whose
// entry path is given, in snapshot (1) or confirmation (0) mode, with the
// directory's own attributes; the result as the listing layer gives it.
struct Export;
// The record-lock slots of one export's objects (locks.h).
class LockTable;
std::shared_ptr<LockTable> NewLockTable();
struct WriteBackState;  // writeback.cpp
using ListFn = std::function<int(Export& ex, const std::string& entry, int snapshot, const struct stat& dirAttrs)>;

struct Export {
  Params params;

  std::int64_t syncTime = 0;
  std::int32_t backupLevel = 0;
  std::uint32_t localUid = 0;
  std::uint32_t localGid = 0;
  std::string metaRoot;    // Cache_Dir + "/meta"
  std::string dataRoot;    // Cache_Dir + "/data"
  std::string epochFile;   // Cache_Dir + "/epoch_file"
  std::string backupFile;  // Cache_Dir + "/backup_level"
  std::atomic<bool> resetLog{false};

  zylws::RemoteOps ops;  // filled by zylws::ws_init_ops (or by a test)
  // Asks the on-prem side to log a path (the reset-log step).
  int (*logpath)(const char* path) = zylws::ws_logpath;
  ListFn list;  // empty: directories are not listed by lookups
  std::shared_ptr<LockTable> locks = NewLockTable();
  // The trees' roots held open (HoldRoots, store.h); let go of only after
  // the write-back state below, whose timer resolves paths beneath them.
  std::shared_ptr<const void> heldRoots;
  // The write path's journal, gates and retry timer (OpenWriteBack; null
  // until then). Declared after everything the timer reads, so that it is
  // destroyed, and the timer stopped, before them.
  std::shared_ptr<WriteBackState> writeBack;

  // Fetch threads that hold this export (fetch.h); the destructor waits
  // for them.
  Export() = default;
  ~Export();
  Export(const Export&) = delete;
  Export& operator=(const Export&) = delete;
  std::mutex fetchMu;
  std::condition_variable fetchCv;
  int fetchThreads = 0;

  bool Enabled() const { return params.Enable_Cache; }

  // The export root path (what the host resolved as the export's root);
  // set once per root lookup; a reader keeps the text it got alive.
  void SetExportRoot(std::string path);
  std::shared_ptr<const std::string> ExportRoot() const;
  // The export root's entry path ("" before SetExportRoot or when the root
  // is the data root itself).
  std::string ExportRootEntry() const;

  // The fetch and write-back filters in force once a snapshot request
  // replaced one of them (null: the configured ones in params). A
  // replacement swaps in a whole new set, so a reader keeps the texts it got.
  struct Filters {
    std::string Upload_include, Upload_exclude, Download_include, Download_exclude;
  };
  std::shared_ptr<const Filters> LiveFilters() const { return filters_.load(); }
  void SetFilters(Filters f) { filters_.store(std::make_shared<const Filters>(std::move(f))); }

 private:
  std::atomic<std::shared_ptr<const std::string>> exportRoot_;
  std::atomic<std::shared_ptr<const Filters>> filters_;
};

// A new context from the adapter's parsed block.
std::unique_ptr<Export> NewExport(const zylfs_cache_params& p);
std::unique_ptr<Export> NewExport(Params p);

// ---- logging --------------------------------------------------------------------

// Levels as the host gives them: failures 3, information 6.
inline constexpr int kLogError = 3;
inline constexpr int kLogInfo = 6;
// Where the cache layer's lines go (default: the process log). The adapter
// installs the host's logger.
void SetLogSink(std::function<void(int level, std::string_view line)> sink);
// The per-file information lines of lookups, fetches and listings (off by
// default).
void SetFileLog(bool on);
bool FileLog();
void Log(int level, std::string_view line);

}  // namespace cache
