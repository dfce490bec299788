#include "fsal/cache/store.h"

#include <cerrno>

namespace cache {

bool SafeName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}
bool SafeEntryPath(std::string_view) { return false; }
std::string LayoutRefusal(const Export&, std::string_view, std::string_view, bool) { return {}; }
int LockRecord(int, short, off_t) { return ENOSYS; }
int ReadRecordFd(int, CacheStatRecord&) { return ENOSYS; }
int WriteRecordFd(int, const CacheStatRecord&) { return ENOSYS; }
std::string RecordPath(const Export& ex, std::string_view entry) { return ex.metaRoot + std::string(entry) + ".stat"; }
std::string MetaPath(const Export& ex, std::string_view entry) { return ex.metaRoot + std::string(entry); }
std::string DataPath(const Export& ex, std::string_view entry) { return ex.dataRoot + std::string(entry); }
int OpenBeneath(const std::string&, std::string_view, int, mode_t, bool) {
  errno = ENOSYS;
  return -1;
}
int LstatBeneath(const std::string&, std::string_view, struct stat&) {
  errno = ENOSYS;
  return -1;
}
std::optional<std::string> ResolvedPath(const Export&, const char*, const char*) { return std::nullopt; }
bool ReadMetafile(const Export&, std::string_view, CacheStatRecord&) { return false; }
int MetadataUpdate(Export&, std::string_view, int, int, int, int, int) { return 0; }
bool HasMarker(const Export&, std::string_view, std::string_view) { return false; }
long MarkerSize(const Export&, std::string_view, std::string_view) { return -1; }
void UpdateMetadataHier(const Export&, std::string_view, int, int) {}
void CheckDirHier(const Export&, std::string_view) {}
void CreateDataPath(Export&, std::string_view, const char*, const struct stat&) {}
int CreateDir(Export&, std::string_view, std::string_view, bool, const struct stat&) { return 0; }
int MkdirP(const std::string&, mode_t) { return 0; }
int InitCache(Export&) { return 0; }
std::optional<std::int64_t> ReadEpochFile(const std::string&) { return std::nullopt; }

}  // namespace cache
