// The journal of pending write-backs of one export: the files whose changes
// have not reached the on-prem side because their write-back failed. It
// lies in the cache directory beside the meta and data trees, not in the
// meta tree, whose records other programs read: a failed write-back changes
// nothing that they see.
//
// On disk: the directory Cache_Dir/writeback holds one small file per
// pending entry, named by a hash of the entry path (with a suffix on a
// collision), holding the entry path. A file is written beside its final
// name, synced and renamed into place, then the directory is synced: after
// Add returns, a crash keeps the entry; a torn file is never read as one.
//
// Threads: every member may be called from any thread; one mutex guards
// the in-memory map and the directory's changes.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cache {

class Journal {
 public:
  // dir: the journal's directory (made by Load when missing).
  explicit Journal(std::string dir) : dir_(std::move(dir)) {}

  // Reads the directory; 0 or the errno of a directory that cannot be made
  // or read. Files that hold no entry path are logged and left alone;
  // half-written ones from a crash are removed.
  int Load();
  // Records entry as pending; durable when it returns 0 (else the errno).
  // An entry already pending is left as it is.
  int Add(std::string_view entry);
  // Forgets entry (no-op when it is not pending).
  void Remove(std::string_view entry);
  bool Pending(std::string_view entry) const;
  std::vector<std::string> Entries() const;
  std::size_t Size() const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> files_;  // entry -> file name
};

}  // namespace cache
