// The process-wide logger: one line per call, "YYYY/MM/DD HH:MM:SS msg",
// in local time, to standard output unless a setting names another place.
// Lines are written with one write(2) each, so concurrent lines never mix.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zlog {

// Writes one line; a line feed is added unless the text already ends with one.
void Print(std::string_view msg);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Destinations. SetOutputFile opens (creates, appends) the file; on failure it
// returns false and the destination is unchanged.
void SetStdout();
void SetStderr();
bool SetOutputFile(const std::string& path);

// Whether lines start with the date and time (on by default). A program
// whose lines are stamped by whatever collects them turns it off.
void SetTimestamps(bool on);

// A text that came from a peer, fit for a log line: a backslash and every
// control character escaped ("\\", "\n", "\r", "\t", "\xNN"), so it can
// never end the line or start another; longer than max bytes, it is cut
// there and the cut says how long it was.
std::string Peer(std::string_view text, std::size_t max = 256);

// "true"/"false", as the log formats that other programs parse print %t.
inline const char* Bool(bool b) { return b ? "true" : "false"; }

// Test hook: while a Capture lives, every line (with its time prefix) is also
// handed to the callback.
class Capture {
 public:
  explicit Capture(std::function<void(std::string_view line)> cb);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
};

// The "YYYY/MM/DD HH:MM:SS " prefix for now.
std::string Prefix();

}  // namespace zlog
