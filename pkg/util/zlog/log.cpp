#include "pkg/util/zlog/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <utility>

#include "pkg/util/zfile/zfile.h"
#include "pkg/util/zstr/zstr.h"

namespace zlog {
namespace {

struct State {
  std::mutex mu;
  int fd = STDOUT_FILENO;
  bool own = false;
  std::function<void(std::string_view)> capture;
};

State& state() {
  static State* s = new State;  // never destroyed: logging may happen during exit
  return *s;
}

void setFd(int fd, bool own) {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.own) ::close(s.fd);
  s.fd = fd;
  s.own = own;
}

}  // namespace

std::string Peer(std::string_view text, std::size_t max) {
  std::string out;
  std::string_view t = text.substr(0, std::min(text.size(), max));
  out.reserve(t.size() + 16);
  zstr::AppendEscaped(out, t, false);
  if (t.size() < text.size()) out += fmt::format("... ({} bytes)", text.size());
  return out;
}

std::string Prefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

std::atomic<bool> g_timestamps{true};

void SetTimestamps(bool on) { g_timestamps = on; }

void Print(std::string_view msg) {
  std::string line = g_timestamps ? Prefix() : std::string();
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  State& s = state();
  std::lock_guard lk(s.mu);
  (void)zfile::WriteAll(s.fd, line);
  if (s.capture) s.capture(line);
}

void SetStdout() { setFd(STDOUT_FILENO, false); }
void SetStderr() { setFd(STDERR_FILENO, false); }

bool SetOutputFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  setFd(fd, true);
  return true;
}

Capture::Capture(std::function<void(std::string_view)> cb) {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.capture = std::move(cb);
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.capture = nullptr;
}

}  // namespace zlog
