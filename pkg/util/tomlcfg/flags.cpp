#include "pkg/util/tomlcfg/flags.h"

#include <algorithm>
#include <optional>

namespace tomlcfg {

std::string Usage(std::string_view prog, const std::vector<FlagSpec>& flags) {
  struct Line {
    std::string left, right;
  };
  std::vector<Line> lines;
  size_t maxlen = 0;
  for (const auto& f : flags) {
    if (f.hidden) continue;
    std::string left = "      --" + std::string(f.name);
    if (f.kind == Kind::String) left += " string";
    if (f.kind == Kind::Int) left += " int";
    maxlen = std::max(maxlen, left.size());
    std::string right(f.help);
    std::string def(f.def);
    if (f.kind == Kind::String && !def.empty()) right += " (default \"" + def + "\")";
    if (f.kind == Kind::Int && def != "0") right += " (default " + def + ")";
    lines.push_back({left, right});
  }
  std::string out = "Usage of " + std::string(prog) + ": \n";
  for (const auto& l : lines) out += l.left + std::string(maxlen - l.left.size() + 3, ' ') + l.right + "\n";
  return out;
}

CommandLine ParseFlags(std::string_view prog, const std::vector<FlagSpec>& flags, const std::vector<std::string>& args) {
  CommandLine c;
  auto bad = [&](const std::string& e) {
    c.err = e + "\n" + Usage(prog, flags);
    c.out = e + "\n";
    c.exitCode = 2;
    return c;
  };
  auto help = [&] {
    c.err = Usage(prog, flags);
    c.out = "Options specified on command line are merged with <config-file>\n";
    c.exitCode = 2;
    return c;
  };
  auto find = [&](std::string_view name) -> const FlagSpec* {
    for (const auto& f : flags)
      if (!f.name.empty() && f.name == name) return &f;
    return nullptr;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    if (a[1] != '-') {
      if (a[1] == 'h') return help();  // -h, -help
      return bad(std::string("unknown shorthand flag: '") + a[1] + "' in " + a);
    }
    std::string body = a.substr(2);
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    if (body == "help") return help();
    const FlagSpec* f = find(body);
    if (!f || body.empty() || body[0] == '-') return bad("unknown flag: --" + body);
    if (!value) {
      if (f->kind == Kind::Bool) value = "true";
      else if (i + 1 < args.size()) value = args[++i];
      else return bad("flag needs an argument: --" + body);
    }
    std::string canon = *value;
    if (f->kind == Kind::Bool) {
      bool b;
      if (!ParseBool(*value, b))
        return bad("invalid argument \"" + *value + "\" for \"--" + body + "\" flag: strconv.ParseBool: parsing \"" +
                   *value + "\": invalid syntax");
      canon = b ? "true" : "false";
    } else if (f->kind == Kind::Int) {
      std::string perr;
      auto v = ParseInt(*value, perr);
      if (!v) return bad("invalid argument \"" + *value + "\" for \"--" + body + "\" flag: " + perr);
      canon = std::to_string(*v);
    }
    c.given[std::string(f->name)] = canon;
  }
  return c;
}

}  // namespace tomlcfg
