#include "cmd/orven/loop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <shared_mutex>

namespace orven {

zerr::Error OpenPredicted(const std::string& path) {
  if (path.find('\0') != std::string::npos) return zerr::Error::Path("open", path, EINVAL);
  // A predicted path comes from a log line: only an absolute path that
  // climbs nowhere is opened.
  if (path.empty() || path[0] != '/') return zerr::Error::Msg("open " + path + ": not an absolute path");
  for (std::size_t from = 0; from <= path.size();) {
    auto slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    if (path.compare(from, slash - from, "..") == 0) return zerr::Error::Msg("open " + path + ": a \"..\" element");
    from = slash + 1;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return zerr::Error::Path("open", path, errno);
  if (!S_ISREG(st.st_mode)) return zerr::Error::Msg("open " + path + ": not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return zerr::Error::Path("open", path, errno);
  ::close(fd);
  return {};
}

Predictor::Predictor(logparser::LogParser& parser, cache::Cache& model, Print out)
    : parser_(parser), model_(model), out_(std::move(out)) {}

void Predictor::Stop() {
  stopping_ = true;
  parser_.NewFilePathChan->CloseAndDrain();
}

void Predictor::Run() {
  while (!stopping_) {
    auto path = parser_.NewFilePathChan->Recv();
    if (!path) return;
    handle(*path);
  }
}

void Predictor::handle(const std::string& p) {
  const std::uint64_t h = logparser::HashFilePath(p);
  {
    std::shared_lock lk(parser_.PredictedFilePathsMutex);
    if (parser_.PredictedFilePaths.contains(h)) return;
  }
  bool known;
  {
    std::shared_lock lk(parser_.Mu);
    known = parser_.OldFilePaths.contains(h);
  }
  if (known) model_.UpdateCache(p);
  out_(fmt::format("{}\n", parser_.CacheSize));
  auto prediction = model_.CheckAndUpdate(p, parser_.CacheSize);
  if (!prediction.empty()) {
    {
      std::unique_lock lk(parser_.PredictedFilePathsMutex);
      for (const auto& next : prediction) {
        if (stopping_) break;
        parser_.PredictedFilePaths.insert(logparser::HashFilePath(next));
        if (auto err = OpenPredicted(next)) out_("Error opening file: " + err.text() + "\n");
      }
    }
    model_.ClearCache();
  } else if (known) {
    model_.ResetCache(p);
  } else {
    model_.ClearCache();
  }
}

namespace {

// "." and the digits of frac (of the given width) without trailing zeros;
// nothing when frac is 0.
std::string fraction(std::uint64_t frac, int width) {
  if (frac == 0) return {};
  std::string s = fmt::format("{:0{}}", frac, width);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return "." + s;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  std::string sign = ns < 0 ? "-" : "";
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + std::to_string(u / 1000) + fraction(u % 1000, 3) + "µs";
  if (u < 1000000000) return sign + std::to_string(u / 1000000) + fraction(u % 1000000, 6) + "ms";
  std::uint64_t s = u / 1000000000, h = s / 3600, m = s / 60 % 60;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  return out + std::to_string(s % 60) + fraction(u % 1000000000, 9) + "s";
}

std::string FormatNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  ::localtime_r(&ts.tv_sec, &tm);
  char date[64], zone[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  return std::string(date) + fraction(static_cast<std::uint64_t>(ts.tv_nsec), 9) + " " + zone;
}

}  // namespace orven
