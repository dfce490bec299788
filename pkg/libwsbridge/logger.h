// The bridge's own levelled logger: one line per event on standard output,
//   "<timestamp> | <LEVEL> | <category> | key:'value' ... | message"
// with the level padded to 6 characters and the category to 10. A scope
// carries the pairs shown in every line (the job's id, peer, command, pid)
// and a minimum level below which lines are dropped.
//
// Threads: a scope's lines may come from any thread; each line is written
// whole under the scope's lock. Associate is called by the job's own
// thread while it sets the job up, before other threads log through it.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace libwsbridge {

enum LogLevel : int { DEBUG = 0, TRACE = 1, ACCESS = 2, INFO = 3, ERROR = 4, FATAL = 5 };

struct AssocPair {
  std::string Key, Value;
};

struct LogScope;
// Writes one line of a scope (the message is already formatted).
using LogFunc = std::function<void(LogScope& scope, LogLevel level, std::string_view levelName,
                                   std::string_view category, std::string_view msg)>;

struct LogScope {
  LogScope* Parent = nullptr;  // none in this system
  LogLevel MinLevel = DEBUG;
  // Serialises the lines of scopes that share an output.
  std::shared_ptr<std::mutex> Mutex = std::make_shared<std::mutex>();
  std::vector<AssocPair> Associated;
  LogFunc Func;

  void Associate(std::string key, std::string value) { Associated.push_back({std::move(key), std::move(value)}); }

  bool Enabled(LogLevel l) const { return l >= MinLevel && Func; }

#define ZYL_WSBRIDGE_LEVEL(Name, Level)                                               \
  template <class... A>                                                               \
  void Name(std::string_view cat, fmt::format_string<A...> f, A&&... a) {            \
    if (Enabled(Level)) Func(*this, Level, #Level, cat, fmt::format(f, std::forward<A>(a)...)); \
  }
  ZYL_WSBRIDGE_LEVEL(Debug, DEBUG)
  ZYL_WSBRIDGE_LEVEL(Trace, TRACE)
  ZYL_WSBRIDGE_LEVEL(Access, ACCESS)
  ZYL_WSBRIDGE_LEVEL(Info, INFO)
  ZYL_WSBRIDGE_LEVEL(Error, ERROR)
  // Fatal only logs; it does not end the process.
  ZYL_WSBRIDGE_LEVEL(Fatal, FATAL)
#undef ZYL_WSBRIDGE_LEVEL
};

// The line writer: standard output, the format above.
void Logfunc(LogScope& scope, LogLevel level, std::string_view levelName, std::string_view category,
             std::string_view msg);

// One whole line as Logfunc writes it (with its line feed).
std::string FormatLine(const std::string& timestamp, const LogScope& scope, std::string_view levelName,
                       std::string_view category, std::string_view msg);

// Local time as "Mon, 02 Jan 2006 15:04:05 -0700".
std::string Timestamp();

// A scope with the given minimum level writing through Logfunc.
std::shared_ptr<LogScope> NewScope(LogLevel min);

}  // namespace libwsbridge
