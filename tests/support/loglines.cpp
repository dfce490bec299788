#include "tests/support/loglines.h"

namespace testsupport {

LogLines::LogLines()
    : cap_([this](std::string_view l) {
        std::lock_guard lk(mu_);
        lines_.emplace_back(l);
      }) {}

std::vector<std::string> LogLines::All() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> LogLines::Matching(const std::string& text) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.find(text) != std::string::npos) out.push_back(l);
  return out;
}

int LogLines::Count(const std::string& text) const { return static_cast<int>(Matching(text).size()); }

}  // namespace testsupport
