#include "pkg/orven/configs/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <optional>
#include <tuple>

#include "pkg/util/tomlcfg/tomlcfg.h"
#include "pkg/util/zfile/zfile.h"
#include "pkg/util/zjson/json.h"

namespace configs {

const std::string_view kHelp =
    "Orven - Predicts next filepaths based on an old log file.\n\nUsage:\n  orven [flags]\n\nFlags:\n"
    "  --setolf       Set the path to the old log file\n  --setnlf       Set the path to the new log file\n"
    "  --show         Show the configuration\n"
    "  --cachesize    Set the number for cache size 0:load all file to the cache\n"
    "  -h, --help     Display help information\n\nThe configuration is saved to config.json in the current "
    "directory.\nIf setolf and setnlf are set via flags, they will be saved to config.json for future runs.\n";

namespace {

// The stored part of Config, as the file holds it.
struct Stored {
  std::string OldLogFilePath;
  std::string NewLogFilePath;
  std::int64_t CacheSize = 0;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("old_log_file_path", &Stored::OldLogFilePath),
                           zjson::F("new_log_file_path", &Stored::NewLogFilePath),
                           zjson::F("cachesize", &Stored::CacheSize));
  }
};

Stored storedOf(const Config& c) { return {c.OldLogFilePath, c.NewLogFilePath, c.CacheSize}; }

bool readAll(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  int e = zfile::ReadFd(fd, out);
  ::close(fd);
  return e == 0;
}

// ---- flags ----------------------------------------------------------------

enum class Kind { Text, Int, Bool };

struct Flag {
  std::string_view name;
  char shorthand;
  Kind kind;
  std::string_view usage;
};

constexpr Flag kFlags[] = {
    {"cachesize", 0, Kind::Int, "Set an number to the cache size"},
    {"help", 'h', Kind::Bool, "Display help information"},
    {"setnlf", 0, Kind::Text, "Set the path to the new log file"},
    {"setolf", 0, Kind::Text, "Set the path to the old log file"},
    {"show", 0, Kind::Bool, "Show the configuration"},
};

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The usage listing, the defaults being the values read from the file.
std::string usage(const Config& defaults) {
  struct Row {
    std::string left;
    std::string right;
  };
  std::vector<Row> rows;
  std::size_t width = 0;
  for (const auto& f : kFlags) {
    std::string left = f.shorthand ? fmt::format("  -{}, --{}", f.shorthand, f.name) : fmt::format("      --{}", f.name);
    std::string right(f.usage);
    if (f.kind == Kind::Int) {
      left += " int";
      right += fmt::format(" (default {})", defaults.CacheSize);
    } else if (f.kind == Kind::Text) {
      left += " string";
      const std::string& def = f.name == "setolf" ? defaults.OldLogFilePath : defaults.NewLogFilePath;
      if (!def.empty()) right += " (default " + quoted(def) + ")";
    }
    width = std::max(width, left.size());
    rows.push_back({std::move(left), std::move(right)});
  }
  std::string out = "Usage of orven:\n";
  for (const auto& r : rows) out += r.left + std::string(width - r.left.size() + 3, ' ') + r.right + "\n";
  return out;
}

bool parseBool(std::string_view s, bool& out) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return out = true, true;
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return out = false, true;
  return false;
}

struct Given {
  std::optional<std::string> setolf, setnlf;
  std::optional<std::int64_t> cachesize;
  bool show = false, help = false;
};

// Reads args; on a bad flag returns its message.
std::optional<std::string> parseFlags(const std::vector<std::string>& args, Given& g) {
  auto set = [&](const Flag& f, std::string_view spelled, std::optional<std::string> value, std::size_t& i)
      -> std::optional<std::string> {
    if (f.kind == Kind::Bool) {
      bool b = true;
      if (value && !parseBool(*value, b))
        return fmt::format("invalid argument {} for {} flag: strconv.ParseBool: parsing {}: invalid syntax",
                           quoted(*value), quoted(spelled), quoted(*value));
      (f.name == "help" ? g.help : g.show) = b;
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fmt::format("flag needs an argument: {}", spelled);
      value = args[++i];
    }
    if (f.kind == Kind::Int) {
      std::string perr;
      auto v = tomlcfg::ParseInt(*value, perr);
      if (!v) return fmt::format("invalid argument {} for {} flag: {}", quoted(*value), quoted(spelled), perr);
      g.cachesize = *v;
    } else {
      (f.name == "setolf" ? g.setolf : g.setnlf) = *value;
    }
    return std::nullopt;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;  // not a flag: ignored
    std::optional<std::string> value;
    const Flag* flag = nullptr;
    std::string spelled;
    if (a[1] == '-') {
      std::string name = a.substr(2);
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      for (const auto& f : kFlags)
        if (f.name == name) flag = &f;
      if (!flag) return "unknown flag: --" + name;
      spelled = "--" + name;
    } else {
      char c = a[1];
      for (const auto& f : kFlags)
        if (f.shorthand && f.shorthand == c) flag = &f;
      if (!flag) return fmt::format("unknown shorthand flag: '{}' in {}", c, a);
      if (a.size() > 2) {
        if (a[2] != '=') return fmt::format("unknown shorthand flag: '{}' in {}", a[2], a);
        value = a.substr(3);
      }
      spelled = std::string("-") + c;
    }
    if (auto bad = set(*flag, spelled, std::move(value), i)) return bad;
  }
  return std::nullopt;
}

}  // namespace

bool loadConfigFromFile(const std::string& path, Config& cfg) {
  std::string text;
  if (!readAll(path, text)) return false;
  Stored s = storedOf(cfg);
  if (zjson::Unmarshal(text, s)) return false;
  cfg.OldLogFilePath = std::move(s.OldLogFilePath);
  cfg.NewLogFilePath = std::move(s.NewLogFilePath);
  cfg.CacheSize = s.CacheSize;
  return true;
}

zerr::Result<std::string> EncodeConfig(const Config& cfg) {
  std::string out = "{\n  ";
  zjson::AppendString(out, "old_log_file_path", zjson::Mode::Standard);
  out += ": ";
  zjson::AppendString(out, cfg.OldLogFilePath, zjson::Mode::Standard);
  out += ",\n  ";
  zjson::AppendString(out, "new_log_file_path", zjson::Mode::Standard);
  out += ": ";
  zjson::AppendString(out, cfg.NewLogFilePath, zjson::Mode::Standard);
  out += ",\n  ";
  zjson::AppendString(out, "cachesize", zjson::Mode::Standard);
  out += ": ";
  zjson::AppendInt(out, cfg.CacheSize);
  out += "\n}";
  // JSON text holds only UTF-8: a path with other bytes would come back as
  // another path. Refuse it rather than save something else.
  Stored back;
  if (zjson::Unmarshal(out, back) || back.OldLogFilePath != cfg.OldLogFilePath ||
      back.NewLogFilePath != cfg.NewLogFilePath)
    return zerr::Fail(zerr::Error::Msg("a log file path is not valid UTF-8"));
  return out;
}

zerr::Error saveConfigToFile(const std::string& path, const Config& cfg) {
  auto text = EncodeConfig(cfg);
  if (!text) return text.error();
  // A temporary beside the file, renamed over it once complete: a reader sees
  // the old file or the new one, never a part.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return zerr::Error::Path("open", path, errno);
  auto fail = [&](const char* op) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return zerr::Error::Path(op, path, e);
  };
  std::string_view rest = *text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, 0644) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return zerr::Error::Path("close", path, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return zerr::Error::Path("rename", path, e);
  }
  return {};
}

Outcome LoadConfig(const std::vector<std::string>& args, const std::string& dir) {
  Outcome o;
  Config& cfg = o.config;
  const std::string file = dir + "/" + std::string(kFileName);
  loadConfigFromFile(file, cfg);
  const Config fromFile = cfg;

  Given g;
  if (auto bad = parseFlags(args, g)) {
    o.err = *bad + "\n" + usage(fromFile);
    o.exitCode = 2;
    return o;
  }
  if (g.setolf) cfg.OldLogFilePath = *g.setolf;
  if (g.setnlf) cfg.NewLogFilePath = *g.setnlf;
  if (g.cachesize) cfg.CacheSize = *g.cachesize;
  cfg.Show = g.show;
  cfg.Help = g.help;

  if (cfg.Help) {
    o.out = std::string(kHelp) + "\n";
    o.exitCode = 0;
    return o;
  }
  if (cfg.Show) {
    loadConfigFromFile(file, cfg);
    o.out = fmt::format("Filepath for old log file: {}\nFilepath for new log file: {}\nCache Size : {}\n",
                        cfg.OldLogFilePath, cfg.NewLogFilePath, cfg.CacheSize);
    o.exitCode = 0;
    return o;
  }
  if (g.setolf || g.setnlf || g.cachesize) {
    if (auto err = saveConfigToFile(file, cfg)) {
      o.error = zerr::Error::Msg("failed to save configuration: " + err.text());
      return o;
    }
    o.out += "Configuration updated successfully.\n";
  }
  loadConfigFromFile(file, cfg);
  if (cfg.OldLogFilePath.empty() || cfg.NewLogFilePath.empty())
    o.error = zerr::Error::Msg("both old and new log file paths must be provided");
  return o;
}

}  // namespace configs
