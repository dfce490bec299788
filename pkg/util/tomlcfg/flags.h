// The command-line half of the commands' configuration: flags in the forms
// --name value, --name=value and a bare --name for a bool, read into the
// same canonical texts as the file's values (see tomlcfg.h).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/tomlcfg/tomlcfg.h"

namespace tomlcfg {

struct FlagSpec {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view def;  // default as text
  bool hidden;           // accepted but not listed by Usage
};

// "Usage of <prog>: \n" and a line a listed flag, the help texts aligned.
std::string Usage(std::string_view prog, const std::vector<FlagSpec>& flags);

struct CommandLine {
  std::map<std::string, std::string> given;  // flag name -> canonical text
  // When exitCode >= 0 the command ends with it after printing err to
  // standard error and out to standard output (help, a bad flag).
  std::string err, out;
  int exitCode = -1;
};

// Reads args (without the program name) up to a "--"; words that are not
// flags are ignored. -h, -help and --help ask for the usage.
CommandLine ParseFlags(std::string_view prog, const std::vector<FlagSpec>& flags, const std::vector<std::string>& args);

}  // namespace tomlcfg
