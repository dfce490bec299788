#include "pkg/zyltunnel/share/logger.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "pkg/util/zlog/log.h"

namespace share {

namespace {

std::mutex g_captureMu;
std::function<void(std::string_view)>* g_capture = nullptr;

void WriteLine(int fd, std::string_view msg) {
  std::string line = zlog::Prefix();
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  {
    std::lock_guard l(g_captureMu);
    if (g_capture) (*g_capture)(line);
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void Logger::Line(std::string_view msg) const { WriteLine(1, prefix_ + ": " + std::string(msg)); }

void StdLog(std::string_view msg) { WriteLine(2, msg); }

LogCapture::LogCapture(std::function<void(std::string_view)> cb) {
  std::lock_guard l(g_captureMu);
  g_capture = new std::function<void(std::string_view)>(std::move(cb));
}

LogCapture::~LogCapture() {
  std::lock_guard l(g_captureMu);
  delete g_capture;
  g_capture = nullptr;
}

std::string ConnStats::String() const { return fmt::format("[{}/{}]", open_.load(), count_.load()); }

std::string HumanBytes(std::uint64_t n) {
  if (n < 1000) return fmt::format("{} B", n);
  static const char* const kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double v = static_cast<double>(n);
  std::size_t u = 0;
  v /= 1000;
  // Step up while the rounded figure would show four digits (999.6 kB is 1.00 MB).
  while (u + 1 < std::size(kUnits) && v >= 999.5) {
    v /= 1000;
    ++u;
  }
  if (v < 9.995) return fmt::format("{:.2f} {}", v, kUnits[u]);
  if (v < 99.95) return fmt::format("{:.1f} {}", v, kUnits[u]);
  return fmt::format("{:.0f} {}", v, kUnits[u]);
}

}  // namespace share
