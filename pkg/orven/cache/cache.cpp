#include "pkg/orven/cache/cache.h"

#include <algorithm>
#include <mutex>

namespace cache {

void Cache::updateLocked(std::string_view path) {
  std::shared_lock lk(oldLogParser_.Mu);
  auto it = oldLogParser_.OldFilePaths.find(logparser::HashFilePath(path));
  if (it == oldLogParser_.OldFilePaths.end()) return;
  const auto& seq = oldLogParser_.OldFilePathSequence;
  std::size_t from = it->second.position + 1;
  std::size_t to = std::min(seq.size(), from + kWindowStep);
  for (std::size_t i = from; i < to; ++i) currentCache_.insert(seq[i]);
}

void Cache::UpdateCache(std::string_view path) {
  std::unique_lock lk(mu_);
  updateLocked(path);
}

std::vector<std::string> Cache::CheckAndUpdate(std::string_view path, std::int64_t n) {
  std::unique_lock lk(mu_);
  currentPrediction_.clear();
  std::uint64_t h = logparser::HashFilePath(path);
  if (!currentCache_.contains(h)) return currentPrediction_;
  {
    std::shared_lock plk(oldLogParser_.Mu);
    const auto& table = oldLogParser_.OldFilePaths;
    const auto& seq = oldLogParser_.OldFilePathSequence;
    auto it = table.find(h);
    if (it != table.end() && n >= 0) {
      std::size_t from = it->second.position + 1;
      std::size_t left = from < seq.size() ? seq.size() - from : 0;
      std::size_t count = n == 0 ? left : std::min(left, static_cast<std::size_t>(n));
      currentPrediction_.reserve(count);
      for (std::size_t i = from; i < from + count; ++i) currentPrediction_.push_back(table.at(seq[i]).path);
    }
  }
  currentCache_.clear();
  return currentPrediction_;
}

void Cache::ResetCache(std::string_view path) {
  std::unique_lock lk(mu_);
  updateLocked(path);
  currentPrediction_.clear();
}

void Cache::ClearCache() {
  std::unique_lock lk(mu_);
  currentCache_.clear();
  currentPrediction_.clear();
}

bool Cache::InWindow(std::string_view path) const {
  std::shared_lock lk(mu_);
  return currentCache_.contains(logparser::HashFilePath(path));
}

std::size_t Cache::WindowSize() const {
  std::shared_lock lk(mu_);
  return currentCache_.size();
}

}  // namespace cache
