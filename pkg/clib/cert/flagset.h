// A single-dash flag set: "-name value", "-name=value" or "--name value";
// parsing stops at the first argument that is no flag or after "--". "-h" and
// "-help" ask for the usage unless a flag of that name exists.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace cert {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  // A duration flag in nanoseconds (see ParseDuration).
  void Duration(const std::string& name, std::int64_t* target, std::int64_t def, std::string usage);
  // A flag of its own kind: set parses and stores one value; its error text
  // is shown after "invalid value ... for flag -name: ".
  void Var(const std::string& name, std::function<zerr::Error(const std::string&)> set, std::string usage);

  enum class Outcome { Ok, Help, Error };
  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string message;            // for Error: one line, no line end
    std::vector<std::string> rest;  // the arguments after the flags
  };
  Parsed Parse(const std::vector<std::string>& args);

  // Whether a flag was set on the command line.
  bool Seen(const std::string& name) const { return seen_.contains(name); }

  // "Usage of NAME:\n" followed by one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    std::string type;     // shown after the name ("string", "duration", "value")
    std::string usage;
    std::string shownDefault;  // empty when the default is the zero value
    std::function<zerr::Error(const std::string&)> set;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, int> seen_;
};

// The text in double quotes with \", \\ and control bytes escaped.
std::string Quote(const std::string& s);

}  // namespace cert
