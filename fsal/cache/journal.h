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
#include <cstdint>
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
  // An entry already pending keeps its file; its version moves on.
  int Add(std::string_view entry);
  // Forgets entry (no-op when it is not pending).
  void Remove(std::string_view entry);
  // The entry's version: 0 when it is not pending, else a number that
  // every Add of it replaces. An upload that began at version v has
  // carried the newest changes only while the version is still v.
  std::uint64_t Version(std::string_view entry) const;
  // Forgets entry when its version is still v; false otherwise (it was
  // added again meanwhile, or was not pending).
  bool RemoveIf(std::string_view entry, std::uint64_t v);
  bool Pending(std::string_view entry) const;
  std::vector<std::string> Entries() const;
  std::size_t Size() const;
  const std::string& dir() const { return dir_; }

 private:
  void removeLocked(std::map<std::string, std::pair<std::string, std::uint64_t>, std::less<>>::iterator it);

  std::string dir_;
  mutable std::mutex mu_;
  // entry -> (file name, version)
  std::map<std::string, std::pair<std::string, std::uint64_t>, std::less<>> files_;
  std::uint64_t versions_ = 0;
};

}  // namespace cache
