// Directory listings: one listing of an on-prem directory turns every
// listed entry into a record and a placeholder (snapshot mode), or confirms
// the records that a pending-listing mark left (confirmation mode). Names
// that arrive in a listing are checked before anything is made of them:
// names that no entry can have are refused, names the layout cannot hold
// are skipped with a log line.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "fsal/cache/context.h"
#include "pkg/fsrpc/fsrpc.h"

namespace cache {

// get_remote_dir: lists the directory of entry path dir; 0 or the positive
// code of the failed listing. The listing's entries come back through
// ReaddirCallback on this thread, inside the call.
int GetRemoteDir(Export& ex, std::string_view dir, int snapshot, const struct stat& dirAttrs);

// The listing callback that the client part calls (registered with
// fsrpc::set_readdircb by RegisterListing); it acts on the export whose
// GetRemoteDir runs on the calling thread.
void ReaddirCallback(const char* dirname, const char* passthrough, int snapshot, fsrpc::StatLink* list, int count);
void RegisterListing();

// Lets lookups of the export list directories (Export::list).
void EnableListing(Export& ex);

// readdir of the directory at the local path: 0 or a negative errno (only
// -5 and -10006; other results let the host list the data directory).
int ReaddirCheck(Export& ex, const char* path);

}  // namespace cache
