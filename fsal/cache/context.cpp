#include "fsal/cache/context.h"

#include <mutex>

#include "fsal/cache/fetch.h"
#include "pkg/util/zlog/log.h"

namespace cache {

namespace {
std::string text(const char* s, const char* dflt = "") { return s ? std::string(s) : std::string(dflt); }

struct LogState {
  std::mutex mu;
  std::function<void(int, std::string_view)> sink;
  std::atomic<bool> fileLog{false};
};
LogState& logState() {
  static LogState* s = new LogState;  // used by host threads until the process ends
  return *s;
}
}  // namespace

Export::~Export() { WaitExportFetches(*this); }

bool IsMarkerName(std::string_view name) {
  return name == kMarkerFetch || name == kMarkerWriteBack || name == kMarkerStream || name == kMarkerSync ||
         name == kMarkerNoCache || name == kMarkerAutomount;
}

Params Params::From(const zylfs_cache_params& p) {
  Params o;
  o.Enable_Cache = p.Enable_Cache;
  o.Download_Enable = p.Download_Enable;
  o.Upload_Enable = p.Upload_Enable;
  o.Hier_Enable = p.Hier_Enable;
  o.Sync_Enable = p.Sync_Enable;
  o.Cache_Dir = text(p.Cache_Dir);
  o.Sync_Time = text(p.Sync_Time, "latest");
  o.Local_UserId = p.Local_UserId;
  o.Local_GroupId = p.Local_GroupId;
  o.Cache_Conf = text(p.Cache_Conf);
  o.umask = p.umask;
  o.Transport = text(p.Transport, "SSH");
  o.Secret_Access_Key = text(p.Secret_Access_Key);
  o.Sec_Label_Xattr = text(p.Sec_Label_Xattr, "security.selinux");
  o.Zylfs_Timeout = p.Zylfs_Timeout;
  o.Bucket_Prefix = text(p.Bucket_Prefix);
  o.Cloud_Provider = text(p.Cloud_Provider);
  o.Backup_Level = p.Backup_Level;
  o.Upload_include = text(p.Upload_include);
  o.Upload_exclude = text(p.Upload_exclude);
  o.Download_include = text(p.Download_include);
  o.Download_exclude = text(p.Download_exclude);
  o.Archive = p.Archive;
  if (o.Cache_Dir.empty()) o.Enable_Cache = false;
  return o;
}

void Export::SetExportRoot(std::string path) {
  exportRoot_.store(std::make_shared<const std::string>(std::move(path)));
}

std::shared_ptr<const std::string> Export::ExportRoot() const { return exportRoot_.load(); }

std::string Export::ExportRootEntry() const {
  auto root = ExportRoot();
  if (!root) return {};
  const std::string& r = *root;
  if (r.size() >= dataRoot.size() && r.compare(0, dataRoot.size(), dataRoot) == 0) {
    std::string e = r.substr(dataRoot.size());
    while (e.size() > 1 && e.back() == '/') e.pop_back();
    if (e == "/") e.clear();
    return e;
  }
  return {};  // not below the data root: treated as the root itself
}

std::unique_ptr<Export> NewExport(const zylfs_cache_params& p) { return NewExport(Params::From(p)); }

std::unique_ptr<Export> NewExport(Params p) {
  auto ex = std::make_unique<Export>();
  if (p.Cache_Dir.empty()) p.Enable_Cache = false;
  ex->params = std::move(p);
  return ex;
}

void SetLogSink(std::function<void(int, std::string_view)> sink) {
  std::lock_guard lk(logState().mu);
  logState().sink = std::move(sink);
}

void SetFileLog(bool on) { logState().fileLog = on; }
bool FileLog() { return logState().fileLog; }

void Log(int level, std::string_view line) {
  std::function<void(int, std::string_view)> sink;
  {
    std::lock_guard lk(logState().mu);
    sink = logState().sink;
  }
  if (sink)
    sink(level, line);
  else
    zlog::Print(line);
}

}  // namespace cache
