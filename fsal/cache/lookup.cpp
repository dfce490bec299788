#include "fsal/cache/lookup.h"

namespace cache {

int LookupCache(Export&, const char*, const char*, const LookupArgs&, int* writeThrough) {
  if (writeThrough) *writeThrough = 0;
  return 0;
}
int GetRemoteFile(Export&, std::string_view, bool, bool, const struct stat&) { return 0; }
int LookupExportRoot(Export& ex, const char* path) {
  ex.SetExportRoot(path ? path : "");
  return 0;
}
int LookupName(Export&, const char*, const char*) { return 0; }
int GetattrCheck(Export&, const char*) { return 0; }
int EnsureCached(Export&, const char*, bool, int* writeThrough) {
  if (writeThrough) *writeThrough = 0;
  return 0;
}

}  // namespace cache
