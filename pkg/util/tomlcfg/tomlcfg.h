// Lenient reading of the commands' TOML configuration files: sections and
// keys match whatever their case, and a value of one type is read as another
// where that is unambiguous (7 as the text "7", "yes" is not a bool, "0x10"
// as 16). Values come out as the canonical text of the wanted kind, which the
// commands then store into their records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <vector>

namespace tomlcfg {

enum class Kind { String, Int, Bool };

// The spellings a bool may take: 1 t T TRUE true True, 0 f F FALSE false False.
bool ParseBool(std::string_view s, bool& out);

// Integer text read with base 0 (decimal, 0x hex, 0 octal); on failure err
// says why ("strconv.ParseInt: parsing \"x\": invalid syntax").
std::optional<std::int64_t> ParseInt(const std::string& s, std::string& err);

// ASCII lower case.
std::string Lower(std::string_view s);

// The name of a node's type as the error texts give it ("integer", "table").
const char* TypeName(const toml::node& n);

// A value of the file as the canonical text of a field of the given kind
// ("true"/"false" for Bool, decimal for Int); where names the value in err
// ("server.port").
std::optional<std::string> WeakConvert(const toml::node& n, Kind kind, const std::string& where, std::string& err);

// The file's values under lower-case section and key names (top-level
// tables only).
using FileValues = std::map<std::string, std::map<std::string, const toml::node*>>;
FileValues Normalise(const toml::table& root);
// The value at lower-case section and key, or null.
const toml::node* Lookup(const FileValues& fv, const std::string& section, const std::string& key);

// The report of the values that could not be converted, "" for none:
// "couldn't read config: 2 error(s) decoding:\n\n* a\n* b".
std::string DecodeErrors(const std::vector<std::string>& errs);

// Whether p names a regular file (following links).
bool IsRegularFile(const std::string& p);

}  // namespace tomlcfg
