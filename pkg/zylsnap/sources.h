// The two kinds of source and target:
//
// - Dirlist ("dirlist:/abs/dir", any scheme but "download"): a local tree.
//   Listing walks it and lists its regular files; storing opens each file
//   once and closes it, which makes a file system that fetches on open (an
//   NFS mount of the cloud cache) load it.
// - Downloadlist ("download:<root>:<dir>"): a cache tree reached through the
//   on-prem client's debug API. Listing reads the metadata records of
//   <root>/meta/<dir>; storing downloads files and recreates links below a
//   local root, or writes the local paths to the --list file instead.
//   Each file is fetched into a temporary of the copier's own, which the
//   client fills and the copier renames into place; with
//   ZYLVANTA_SNAP_CLIENT_REPLACES=1 (set by the client that starts the
//   copier, whose Get_file itself fetches into a temporary and renames it
//   into place) a regular file or a missing one is fetched to its own name.
//   Either name is given through the directory the copier opened and
//   checked (/proc/<pid>/fd/<n>/<name>), never by that directory's path. A
//   client's "success" counts only when the file is there: a temporary that
//   is still the empty one the copier made (of a file listed as not empty),
//   or a file that is still the one that was there before, fails the object.
//
// Both listers run as many threads as workers over an unbounded queue of
// directory paths. The local lister trusts the listing's entry type and
// calls fstatat only for an unknown type or when a time filter reads Mtime.
// A source whose listed directory cannot be read fails the copy, and so
// does a copy that listed objects and stored none. Names taken from a listing never reach the file system
// unless they are single path elements, every local path is checked to lie
// below the target root, and what the target creates is created relative to
// directories opened without following links (see paths.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/zylsnap/engine.h"

namespace zylsnap {

struct Built {
  std::unique_ptr<Snap> snap;
  std::optional<int> exit;  // the operand was refused: end with this status
};

// needMtime: the lister sets each object's Mtime (one status call per file);
// without it Mtime stays unset.
Built NewDirlist(const std::string& operand, unsigned workers, bool needMtime);
Built NewDownloadlist(const std::string& operand, const Options& opt);

// The environment variable by which the client that starts the copier says
// that its Get_file never writes a destination in place.
inline constexpr const char* kClientReplaces = "ZYLVANTA_SNAP_CLIENT_REPLACES";

// Runs a parallel walk: `workers` threads take directories from an
// unbounded queue that starts with `first`; visit(dir, push) reads one
// directory and calls push for each subdirectory to read. Returns when every
// directory has been visited.
template <class Dir>
void ParallelWalk(unsigned workers, Dir first, const std::function<void(const Dir&, const std::function<void(Dir)>&)>& visit);

}  // namespace zylsnap

#include "pkg/zylsnap/walk.inl"
