// The predictive warmer's model: from the order in which an earlier run
// first read its files (the old log, see logparser), which files to open
// next.
//
// Every file of the old order that the workload reads puts its next five
// files of that order into the window; reading a file that stands in the
// window is a hit, which predicts the next `n` files after it (all that
// remain for n == 0, none for n < 0) and empties the window.
//
// One model per process, used by the prediction loop; every operation takes
// the model's lock and then the parser's `Mu` (read), never the other way
// round. The window is a set: only membership counts, so it holds at most
// one entry per path of the old log however long the run.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "pkg/orven/logparser/logparser.h"

namespace cache {

// Files that one read of a known file adds to the window.
inline constexpr std::size_t kWindowStep = 5;

class Cache {
 public:
  explicit Cache(logparser::LogParser& oldLogParser) : oldLogParser_(oldLogParser) {}

  // Adds the next kWindowStep files after path's place in the old order.
  void UpdateCache(std::string_view path);
  // Empty when path is not in the window (a miss); on a hit the paths of the
  // next n files after it in the old order, and the window is emptied.
  std::vector<std::string> CheckAndUpdate(std::string_view path, std::int64_t n);
  // UpdateCache, then forgets the last prediction.
  void ResetCache(std::string_view path);
  // Empties the window and the last prediction.
  void ClearCache();

  // For tests and diagnostics.
  bool InWindow(std::string_view path) const;
  std::size_t WindowSize() const;

 private:
  void updateLocked(std::string_view path);

  logparser::LogParser& oldLogParser_;
  mutable std::shared_mutex mu_;
  std::unordered_set<std::uint64_t> currentCache_;
  std::vector<std::string> currentPrediction_;
};

}  // namespace cache
