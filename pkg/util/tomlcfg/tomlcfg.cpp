#include "pkg/util/tomlcfg/tomlcfg.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tomlcfg {

bool ParseBool(std::string_view s, bool& out) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return out = true, true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return out = false, true;
  return false;
}

std::optional<std::int64_t> ParseInt(const std::string& s, std::string& err) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  if (s.empty() || *end != '\0' || s.find_first_of(" \t\n") != std::string::npos) {
    err = "strconv.ParseInt: parsing \"" + s + "\": invalid syntax";
    return std::nullopt;
  }
  if (errno == ERANGE) {
    err = "strconv.ParseInt: parsing \"" + s + "\": value out of range";
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// The shortest text that reads back as d.
std::string formatFloat(double d) {
  char buf[64];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

// A float as an integer, the fraction cut off. NaN, the infinities and
// values outside int64 give the lowest int64, as the x86-64 conversion
// instruction does (a plain cast of them is undefined in C++).
std::int64_t FloatToInt(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

const char* TypeName(const toml::node& n) {
  if (n.is_table()) return "table";
  if (n.is_array()) return "array";
  if (n.is_string()) return "string";
  if (n.is_integer()) return "integer";
  if (n.is_floating_point()) return "float";
  if (n.is_boolean()) return "bool";
  return "date-time";
}

std::optional<std::string> WeakConvert(const toml::node& n, Kind kind, const std::string& where, std::string& err) {
  auto unconvertible = [&](const char* want) {
    err = "'" + where + "' expected type '" + want + "', got unconvertible type '" + TypeName(n) + "'";
    return std::nullopt;
  };
  switch (kind) {
    case Kind::String:
      if (n.is_string()) return n.as_string()->get();
      if (n.is_integer()) return std::to_string(n.as_integer()->get());
      if (n.is_floating_point()) return formatFloat(n.as_floating_point()->get());
      if (n.is_boolean()) return std::string(n.as_boolean()->get() ? "1" : "0");
      return unconvertible("string");
    case Kind::Int:
      if (n.is_integer()) return std::to_string(n.as_integer()->get());
      if (n.is_floating_point()) return std::to_string(FloatToInt(n.as_floating_point()->get()));
      if (n.is_boolean()) return std::string(n.as_boolean()->get() ? "1" : "0");
      if (n.is_string()) {
        std::string s = n.as_string()->get();
        if (s.empty()) return std::string("0");
        std::string perr;
        auto v = ParseInt(s, perr);
        if (!v) {
          err = "cannot parse '" + where + "' as int: " + perr;
          return std::nullopt;
        }
        return std::to_string(*v);
      }
      return unconvertible("int");
    case Kind::Bool:
      if (n.is_boolean()) return std::string(n.as_boolean()->get() ? "true" : "false");
      if (n.is_integer()) return std::string(n.as_integer()->get() != 0 ? "true" : "false");
      if (n.is_floating_point()) return std::string(n.as_floating_point()->get() != 0 ? "true" : "false");
      if (n.is_string()) {
        std::string s = n.as_string()->get();
        if (s.empty()) return std::string("false");
        bool b;
        if (!ParseBool(s, b)) {
          err = "cannot parse '" + where + "' as bool: strconv.ParseBool: parsing \"" + s + "\": invalid syntax";
          return std::nullopt;
        }
        return std::string(b ? "true" : "false");
      }
      return unconvertible("bool");
  }
  return std::nullopt;
}

FileValues Normalise(const toml::table& root) {
  FileValues out;
  for (const auto& [k, v] : root) {
    if (!v.is_table()) continue;
    auto& sec = out[Lower(k.str())];
    for (const auto& [k2, v2] : *v.as_table()) sec[Lower(k2.str())] = &v2;
  }
  return out;
}

const toml::node* Lookup(const FileValues& fv, const std::string& section, const std::string& key) {
  auto s = fv.find(section);
  if (s == fv.end()) return nullptr;
  auto k = s->second.find(key);
  return k == s->second.end() ? nullptr : k->second;
}

std::string DecodeErrors(const std::vector<std::string>& errs) {
  if (errs.empty()) return "";
  std::string all = "couldn't read config: " + std::to_string(errs.size()) + " error(s) decoding:\n\n";
  for (size_t i = 0; i < errs.size(); ++i) all += (i ? "\n* " : "* ") + errs[i];
  return all;
}

bool IsRegularFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tomlcfg
