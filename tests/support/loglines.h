// Records the process's log lines (with their time prefix) while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/util/zlog/log.h"

namespace testsupport {

class LogLines {
 public:
  LogLines();
  std::vector<std::string> All() const;
  // The lines containing text.
  std::vector<std::string> Matching(const std::string& text) const;
  int Count(const std::string& text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  zlog::Capture cap_;  // last: goes first, before what it writes to
};

}  // namespace testsupport
