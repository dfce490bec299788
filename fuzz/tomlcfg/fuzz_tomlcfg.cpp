// The commands' configuration readers. An input is a TOML file, read the
// way the commands read theirs (parse, normalise the names, convert every
// value to each kind a flag may have, the server map's table), and, after a
// NUL byte, a command line (arguments separated by NUL bytes) for the flag
// parser. Besides not crashing: a value converts to a canonical text that
// converts to itself again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "pkg/util/tomlcfg/flags.h"
#include "pkg/util/tomlcfg/tomlcfg.h"

namespace {

using tomlcfg::Kind;

void ReadFile(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const std::exception&) {
    return;
  }
  tomlcfg::FileValues fv = tomlcfg::Normalise(root);
  std::vector<std::string> errs;
  for (const auto& [section, keys] : fv) {
    for (const auto& [key, node] : keys) {
      FUZZ_CHECK(tomlcfg::Lookup(fv, section, key) == node);
      (void)tomlcfg::TypeName(*node);
      for (Kind k : {Kind::String, Kind::Int, Kind::Bool}) {
        std::string err;
        auto c = tomlcfg::WeakConvert(*node, k, section + "." + key, err);
        if (!c) {
          FUZZ_CHECK(!err.empty());
          errs.push_back(err);
          continue;
        }
        // The canonical text reads back as itself.
        toml::value<std::string> again(*c);
        std::string err2;
        auto c2 = tomlcfg::WeakConvert(again, k, section + "." + key, err2);
        FUZZ_CHECK(c2 && *c2 == *c);
      }
      if (const toml::table* t = node->as_table()) {
        for (const auto& [k, v] : *t) {
          std::string err;
          (void)tomlcfg::WeakConvert(v, Kind::String, "server.servermap." + std::string(k.str()), err);
          (void)tomlcfg::Lower(k.str());
        }
      }
    }
  }
  (void)tomlcfg::DecodeErrors(errs);
}

const std::vector<tomlcfg::FlagSpec>& Specs() {
  static const std::vector<tomlcfg::FlagSpec> specs = {
      {"port", Kind::Int, "the port", "9092", false},
      {"debug", Kind::Bool, "debug output", "false", false},
      {"name", Kind::String, "a name", "", false},
      {"servermap", Kind::String, "loc=ip:port,...", "", true},
      {"Max_ch_cap", Kind::Int, "queue length", "30", false},
  };
  return specs;
}

void ReadFlags(std::string_view text) {
  std::vector<std::string> args;
  while (!text.empty()) {
    auto z = text.find('\0');
    args.emplace_back(text.substr(0, z));
    if (z == std::string_view::npos) break;
    text.remove_prefix(z + 1);
  }
  tomlcfg::CommandLine cl = tomlcfg::ParseFlags("zyld", Specs(), args);
  if (cl.exitCode < 0) {
    for (const auto& [name, value] : cl.given) {
      bool known = false;
      for (const auto& s : Specs()) known = known || s.name == name;
      FUZZ_CHECK(known);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto z = in.find('\0');
  ReadFile(in.substr(0, z));
  if (z != std::string_view::npos) ReadFlags(in.substr(z + 1));
  return 0;
}
