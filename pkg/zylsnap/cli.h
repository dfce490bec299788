// The tree copier's command line: options, operands and their checks.
//
// Parsing never ends the process: it returns what the program should print
// and with which status it should end (see Engine::Init for who does that).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zylsnap {

struct Options {
  std::string source, target;
  std::uint64_t workers = 16;
  std::uint64_t retry = 0;
  std::string list;
  std::vector<std::string> fe, fp, fre, frp;
  std::int64_t ft = 0, frt = 0;
  std::string url, port, pair;
  bool recurse = false, debug = false, quiet = false;
  std::string onFail = "fatal";
};

enum class ConnType { Download = 1, Dirlist = 2 };
enum class FailAction { Fatal = 1, Log = 2, IgnoreMissing = 3 };

struct Connect {
  ConnType type = ConnType::Dirlist;
  std::string path;  // the operand's whole text, scheme included
};

struct Args {
  Options opt;
  Connect source, target;
  FailAction onFail = FailAction::Fatal;
};

// The outcome of parsing an argument vector (its first element names the
// program and is not parsed).
struct Parsed {
  enum Kind { Ok, Help, Usage } kind = Ok;
  Options opt;
  FailAction onFail = FailAction::Fatal;
  std::string error;  // for Usage: the message after "error: "
};
Parsed ParseCommandLine(const std::vector<std::string>& argv);

// The usage line and the help text, as printed on standard output.
std::string UsageText();
std::string HelpText();

// Classifies an operand by its URL scheme: "download" (any case) is a cache
// tree, any other scheme or none a directory tree. An operand that is no
// URL gives the parser's error text ("parse \"x\": missing protocol scheme").
struct Classified {
  std::optional<Connect> conn;
  std::string error;
};
Classified ClassifyOperand(const std::string& operand);

}  // namespace zylsnap
