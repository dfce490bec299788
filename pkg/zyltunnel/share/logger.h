// The tunnel's logging: prefixed loggers whose prefixes chain the objects
// ("server: session#3: conn#7"), each with its own info and debug switch,
// writing to standard output; and the standard logger on standard error
// for warnings and statistics. Every line starts with the local date and
// time and is written with one write(2), so lines from many threads never
// mix. Loggers may be used from any thread; the switches are atomics.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/util/zerr/error.h"

namespace share {

class Logger {
 public:
  Logger() = default;
  // Both switches off.
  explicit Logger(std::string prefix) : prefix_(std::move(prefix)) {}
  Logger(const Logger& o) : prefix_(o.prefix_), info_(o.info_.load()), debug_(o.debug_.load()) {}
  Logger& operator=(const Logger& o) {
    prefix_ = o.prefix_;
    info_ = o.info_.load();
    debug_ = o.debug_.load();
    return *this;
  }

  void SetInfo(bool on) { info_ = on; }
  void SetDebug(bool on) { debug_ = on; }
  bool InfoOn() const { return info_; }
  bool DebugOn() const { return debug_; }
  const std::string& Prefix() const { return prefix_; }

  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    if (info_) Line(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    if (debug_) Line(fmt::format(f, std::forward<A>(a)...));
  }
  // Writes nothing; the error's text is "prefix: message".
  template <class... A>
  zerr::Error Errorf(fmt::format_string<A...> f, A&&... a) const {
    return zerr::Error::Msg(prefix_ + ": " + fmt::format(f, std::forward<A>(a)...));
  }
  // A child logger "prefix: sub" with the switches as they are now; later
  // changes to this logger do not reach it.
  template <class... A>
  Logger Fork(fmt::format_string<A...> f, A&&... a) const {
    Logger l(*this);
    l.prefix_ = prefix_ + ": " + fmt::format(f, std::forward<A>(a)...);
    return l;
  }

 private:
  void Line(std::string_view msg) const;

  std::string prefix_;
  std::atomic<bool> info_{false};
  std::atomic<bool> debug_{false};
};

// The standard logger: one line on standard error.
void StdLog(std::string_view msg);
template <class... A>
void StdLogf(fmt::format_string<A...> f, A&&... a) {
  StdLog(fmt::format(f, std::forward<A>(a)...));
}

// Test hook: while a LogCapture lives, every line of either logger (with
// its date and time) is also handed to the callback.
class LogCapture {
 public:
  explicit LogCapture(std::function<void(std::string_view line)> cb);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

// Connections numbered so far and connections open now, shared by every
// connection of one server or client.
class ConnStats {
 public:
  std::int32_t New() { return ++count_; }
  void Open() { ++open_; }
  void Close() { --open_; }
  // "[open/count]"
  std::string String() const;

 private:
  std::atomic<std::int32_t> count_{0};
  std::atomic<std::int32_t> open_{0};
};

// Bytes in decimal units with three significant figures: "999 B", "1.00 kB",
// "12.3 MB", "100 GB".
std::string HumanBytes(std::uint64_t n);

}  // namespace share
