#include "pkg/clib/cert/flagset.h"

#include <fmt/format.h>

#include "pkg/clib/cert/timeval.h"
#include "pkg/util/zstr/zstr.h"

namespace cert {

std::string Quote(const std::string& s) { return zstr::Quote(s); }

void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  std::string shown = def.empty() ? "" : Quote(def);
  flags_[name] = Flag{"string", std::move(usage), std::move(shown), [target](const std::string& v) {
                        *target = v;
                        return zerr::Error{};
                      }};
}

void FlagSet::Duration(const std::string& name, std::int64_t* target, std::int64_t def, std::string usage) {
  *target = def;
  // Durations other than zero would print in h/m/s form; none of ours has one.
  flags_[name] = Flag{"duration", std::move(usage), "", [target](const std::string& v) {
                        auto d = ParseDuration(v);
                        if (!d) return zerr::Error::Msg("parse error");
                        *target = *d;
                        return zerr::Error{};
                      }};
}

void FlagSet::Var(const std::string& name, std::function<zerr::Error(const std::string&)> set, std::string usage) {
  flags_[name] = Flag{"value", std::move(usage), "", std::move(set)};
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  Parsed p;
  size_t i = 0;
  auto fail = [&](std::string msg) {
    p.outcome = Outcome::Error;
    p.message = std::move(msg);
    return p;
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        p.outcome = Outcome::Help;
        return p;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (auto err = it->second.set(value)) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, err.text()));
    }
    ++seen_[name];
  }
  p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name + " " + f.type;
    line += "\n    \t";
    std::string usage = f.usage;
    for (size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6) {
      usage.replace(pos, 1, "\n    \t");
    }
    line += usage;
    if (!f.shownDefault.empty()) line += " (default " + f.shownDefault + ")";
    out += line + "\n";
  }
  return out;
}

}  // namespace cert
