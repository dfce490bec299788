// The predictive warmer's configuration: the file "config.json" in the
// working directory, overridden by the command line.
//
// The file is one JSON object with the keys "old_log_file_path",
// "new_log_file_path" and "cachesize", written in that order, indented by two
// blanks, without a line end after the closing brace, mode 0644; <, > and &
// in the paths are written as \u003c, \u003e and \u0026. It is replaced
// whole (a temporary beside it, renamed over it). A missing, unreadable or
// malformed file leaves the values as they were; unknown keys are passed
// over; keys match whatever their case.
//
// Flags (GNU style): --setolf, --setnlf, --cachesize (value as the next
// word or after "="), --show, -h/--help; "--" ends the flags and other words
// are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace configs {

inline constexpr std::int64_t kDefaultCacheSize = 10;
inline constexpr std::string_view kFileName = "config.json";

struct Config {
  std::string OldLogFilePath;
  std::string NewLogFilePath;
  std::int64_t CacheSize = kDefaultCacheSize;
  bool Show = false;
  bool Help = false;
};

// What LoadConfig decided. When exitCode >= 0 the program prints out (on
// standard output) and err (on standard error) and ends with that status;
// otherwise it prints out and goes on with config, or ends on error.
struct Outcome {
  Config config;
  zerr::Error error;
  int exitCode = -1;
  std::string out, err;
};

// The help text that --help prints (followed by one more line end).
extern const std::string_view kHelp;

// Reads dir/config.json, applies args (without the program's name) and saves
// the file when a setting flag was given.
Outcome LoadConfig(const std::vector<std::string>& args, const std::string& dir = ".");

// The file's text for cfg; an error when a path cannot be written as JSON
// text without changing it (bytes that are not UTF-8).
zerr::Result<std::string> EncodeConfig(const Config& cfg);

// Reads path over cfg; false (cfg untouched) when it is missing, unreadable
// or malformed.
bool loadConfigFromFile(const std::string& path, Config& cfg);
zerr::Error saveConfigToFile(const std::string& path, const Config& cfg);

}  // namespace configs
