#include "pkg/zylsnap/cli.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "pkg/util/zstr/zstr.h"

namespace zylsnap {

namespace {

enum class Kind { Uint, Int, Text, Repeat, Flag };

struct Opt {
  const char* name;   // "--workers"
  const char* short_; // "-w" or nullptr
  Kind kind;
  const char* placeholder;
  const char* help;
  const char* def;  // default shown in the help, or nullptr
};

constexpr Opt kOpts[] = {
    {"--workers", "-w", Kind::Uint, "WORKERS", "Workers count", "16"},
    {"--retry", "-r", Kind::Uint, "RETRY", "Max numbers of retries to sync file", "0"},
    {"--list", nullptr, Kind::Text, "LIST", "Filename to list files without performing action", nullptr},
    {"--fe", nullptr, Kind::Repeat, "FE", "files with given extensions", nullptr},
    {"--fp", nullptr, Kind::Repeat, "FP", "files with given prefix", nullptr},
    {"--fre", nullptr, Kind::Repeat, "FRE", "Skip files with given extensions", nullptr},
    {"--frp", nullptr, Kind::Repeat, "FRP", "Skip files with given prefix", nullptr},
    {"--ft", nullptr, Kind::Int, "FT", "files modified after given unix timestamp", "0"},
    {"--frt", nullptr, Kind::Int, "FRT", "modified before given unix timestamp", "0"},
    {"--url", nullptr, Kind::Text, "URL", "Debug server url", nullptr},
    {"--port", nullptr, Kind::Text, "PORT", "Debug server port", nullptr},
    {"--pair", nullptr, Kind::Text, "PAIR", "Pair token", nullptr},
    {"--R", nullptr, Kind::Flag, nullptr, "Recurse into sub-directories", nullptr},
    {"--debug", "-d", Kind::Flag, nullptr, "Show debug logging", nullptr},
    {"--quiet", "-q", Kind::Flag, nullptr, "No verbose", nullptr},
    {"--on-fail", "-f", Kind::Text, "ON-FAIL", "Action on failed. Possible values: fatal, log, ignoremissing",
     "fatal"},
};

const Opt* findOpt(std::string_view name) {
  for (const auto& o : kOpts)
    if (name == o.name || (o.short_ && name == o.short_)) return &o;
  return nullptr;
}

template <class T>
bool parseNumber(const std::string& s, T& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, e, out, 10);
  return r.ec == std::errc() && r.ptr == e && b != e;
}

// Stores one value; an error text when it does not convert.
std::string store(Options& o, const Opt& opt, const std::string& v) {
  std::string_view n = opt.name;
  auto bad = [&] { return fmt::format("error processing {}: invalid value \"{}\"", opt.name, v); };
  if (n == "--workers") return parseNumber(v, o.workers) ? "" : bad();
  if (n == "--retry") return parseNumber(v, o.retry) ? "" : bad();
  if (n == "--ft") return parseNumber(v, o.ft) ? "" : bad();
  if (n == "--frt") return parseNumber(v, o.frt) ? "" : bad();
  if (n == "--list") o.list = v;
  else if (n == "--fe") o.fe.push_back(v);
  else if (n == "--fp") o.fp.push_back(v);
  else if (n == "--fre") o.fre.push_back(v);
  else if (n == "--frp") o.frp.push_back(v);
  else if (n == "--url") o.url = v;
  else if (n == "--port") o.port = v;
  else if (n == "--pair") o.pair = v;
  else if (n == "--on-fail") o.onFail = v;
  return "";
}

void setFlag(Options& o, std::string_view n) {
  if (n == "--R") o.recurse = true;
  else if (n == "--debug") o.debug = true;
  else if (n == "--quiet") o.quiet = true;
}

// URL syntax as the copier accepts it: a scheme is a letter followed by
// letters, digits, "+", "-" or "."; control bytes anywhere, a colon in the
// first segment of a scheme-less text and a bad "%" escape are errors.
bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

Parsed ParseCommandLine(const std::vector<std::string>& argv) {
  Parsed p;
  std::vector<std::string> operands;
  bool onlyOperands = false;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (onlyOperands || a.empty() || a[0] != '-' || a == "-") {
      operands.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyOperands = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      p.kind = Parsed::Help;
      return p;
    }
    std::string name = a;
    std::optional<std::string> value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    const Opt* opt = findOpt(name);
    if (!opt) {
      p.kind = Parsed::Usage;
      p.error = "unknown argument " + a;
      return p;
    }
    if (opt->kind == Kind::Flag) {
      if (value) {
        p.kind = Parsed::Usage;
        p.error = fmt::format("{} does not take a value", name);
        return p;
      }
      setFlag(p.opt, opt->name);
      continue;
    }
    if (!value) {
      if (i + 1 >= argv.size()) {
        p.kind = Parsed::Usage;
        p.error = fmt::format("missing value for {}", name);
        return p;
      }
      value = argv[++i];
    }
    if (auto err = store(p.opt, *opt, *value); !err.empty()) {
      p.kind = Parsed::Usage;
      p.error = err;
      return p;
    }
  }
  if (operands.size() > 2) {
    p.kind = Parsed::Usage;
    p.error = "too many positional arguments at '" + operands[2] + "'";
    return p;
  }
  if (!operands.empty()) p.opt.source = operands[0];
  if (operands.size() > 1) p.opt.target = operands[1];
  if (p.opt.onFail == "fatal") p.onFail = FailAction::Fatal;
  else if (p.opt.onFail == "log") p.onFail = FailAction::Log;
  else if (p.opt.onFail == "ignoremissing") p.onFail = FailAction::IgnoreMissing;
  else {
    p.kind = Parsed::Usage;
    p.error = "--on-fail must be one of \"fatal, log\"";
    return p;
  }
  if (p.opt.workers == 0) {
    // No worker would take anything and no lister would run: a run could
    // never end.
    p.kind = Parsed::Usage;
    p.error = "--workers must be at least 1";
    return p;
  }
  return p;
}

std::string UsageText() {
  std::string s = "Usage: zylsnap";
  for (const auto& o : kOpts) {
    if (o.kind == Kind::Flag) s += fmt::format(" [{}]", o.name);
    else s += fmt::format(" [{} {}]", o.name, o.placeholder);
  }
  s += " [SOURCE [TARGET]]\n";
  return s;
}

std::string HelpText() {
  std::string s = UsageText();
  s += "\nPositional arguments:\n  SOURCE\n  TARGET\n\nOptions:\n";
  auto line = [&](std::string left, const std::string& help) {
    left = "  " + left;
    if (left.size() > 24) s += left + "\n" + std::string(25, ' ') + help + "\n";
    else s += left + std::string(25 - left.size(), ' ') + help + "\n";
  };
  for (const auto& o : kOpts) {
    std::string left = o.name;
    if (o.kind != Kind::Flag) left += std::string(" ") + o.placeholder;
    if (o.short_) left += std::string(", ") + o.short_ + (o.kind != Kind::Flag ? std::string(" ") + o.placeholder : "");
    std::string help = o.help;
    if (o.def) help += fmt::format(" [default: {}]", o.def);
    line(left, help);
  }
  line("--help, -h", "display this help and exit");
  return s;
}

Classified ClassifyOperand(const std::string& operand) {
  Classified c;
  auto fail = [&](const std::string& why) {
    c.error = fmt::format("parse \"{}\": {}", operand, why);
    return c;
  };
  for (unsigned char ch : zstr::Bytes(operand))
    if (ch < 0x20 || ch == 0x7f) return fail("net/url: invalid control character in URL");
  std::string scheme;
  std::string_view rest = operand;
  for (size_t i = 0; i < operand.size(); ++i) {
    char ch = operand[i];
    if (ch == ':') {
      if (i == 0) return fail("missing protocol scheme");
      scheme = operand.substr(0, i);
      rest = std::string_view(operand).substr(i + 1);
      break;
    }
    if (!isSchemeChar(ch, i == 0)) break;
  }
  // Without a scheme the text is a path: its first segment must not hold a colon.
  if (scheme.empty()) {
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }
  std::string_view body = rest.substr(0, rest.find('#'));
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '%') continue;
    if (i + 2 >= body.size() + 0 || !isHex(body[i + 1]) || !isHex(body[i + 2])) {
      std::string_view esc = body.substr(i, 3);
      return fail(fmt::format("invalid URL escape \"{}\"", esc));
    }
  }
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  Connect conn;
  conn.type = scheme == "download" ? ConnType::Download : ConnType::Dirlist;
  conn.path = operand;
  c.conn = conn;
  return c;
}

}  // namespace zylsnap
