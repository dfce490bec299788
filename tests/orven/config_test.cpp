// The warmer's configuration: config.json byte for byte, the flags and how
// they meet the file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pkg/orven/configs/config.h"
#include "tests/orven/util.h"

using namespace orventest;

namespace {

const std::string kUsage =
    "Usage of orven:\n"
    "      --cachesize int   Set an number to the cache size (default 10)\n"
    "  -h, --help            Display help information\n"
    "      --setnlf string   Set the path to the new log file\n"
    "      --setolf string   Set the path to the old log file\n"
    "      --show            Show the configuration\n";

}  // namespace

TEST(OrvenConfig, Cases) {
  const std::string saved = "{\n  \"old_log_file_path\": \"/o.log\",\n  \"new_log_file_path\": \"/n.log\",\n  \"cachesize\": 10\n}";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // config.json before
    std::vector<std::string> args;
    int exit;                         // -1: goes on (or fails)
    std::string out, err, error;
    std::optional<std::string> after;  // config.json after; nullopt: absent
    std::string oldPath = "", newPath = "";
    std::int64_t size = 10;
  } cases[] = {
      {"nothing", std::nullopt, {}, -1, "", "", "both old and new log file paths must be provided", std::nullopt},
      {"both set and saved",
       std::nullopt,
       {"--setolf", "/o.log", "--setnlf=/n.log"},
       -1,
       "Configuration updated successfully.\n",
       "",
       "",
       saved,
       "/o.log",
       "/n.log"},
      {"from the file alone", saved, {"ignored", "words"}, -1, "", "", "", saved, "/o.log", "/n.log"},
      {"cachesize alone rewrites",
       saved,
       {"--cachesize", "5"},
       -1,
       "Configuration updated successfully.\n",
       "",
       "",
       "{\n  \"old_log_file_path\": \"/o.log\",\n  \"new_log_file_path\": \"/n.log\",\n  \"cachesize\": 5\n}",
       "/o.log",
       "/n.log",
       5},
      {"negative and hex sizes",
       saved,
       {"--cachesize=-0x10"},
       -1,
       "Configuration updated successfully.\n",
       "",
       "",
       "{\n  \"old_log_file_path\": \"/o.log\",\n  \"new_log_file_path\": \"/n.log\",\n  \"cachesize\": -16\n}",
       "/o.log",
       "/n.log",
       -16},
      {"one path only saved, still an error",
       std::nullopt,
       {"--setolf", "/o.log"},
       -1,
       "Configuration updated successfully.\n",
       "",
       "both old and new log file paths must be provided",
       "{\n  \"old_log_file_path\": \"/o.log\",\n  \"new_log_file_path\": \"\",\n  \"cachesize\": 10\n}",
       "/o.log"},
      {"html characters escaped",
       std::nullopt,
       {"--setolf", "/a<b>&c\"d\\e.log", "--setnlf", "/n\xc3\xa9.log"},
       -1,
       "Configuration updated successfully.\n",
       "",
       "",
       "{\n  \"old_log_file_path\": \"/a\\u003cb\\u003e\\u0026c\\\"d\\\\e.log\",\n  \"new_log_file_path\": "
       "\"/n\xc3\xa9.log\",\n  \"cachesize\": 10\n}",
       "/a<b>&c\"d\\e.log",
       "/n\xc3\xa9.log"},
      {"a path that is not UTF-8 is not saved",
       saved,
       {"--setolf", "/o\xe9.log"},
       -1,
       "",
       "",
       "failed to save configuration: a log file path is not valid UTF-8",
       saved,
       "/o\xe9.log",
       "/n.log"},
      {"show prints the file, saves nothing",
       saved,
       {"--setolf", "/x", "--show"},
       0,
       "Filepath for old log file: /o.log\nFilepath for new log file: /n.log\nCache Size : 10\n",
       "",
       "",
       saved},
      {"show without a file prints the flags",
       std::nullopt,
       {"--show", "--setnlf", "/x", "--cachesize", "3"},
       0,
       "Filepath for old log file: \nFilepath for new log file: /x\nCache Size : 3\n",
       "",
       "",
       std::nullopt},
      {"help", saved, {"--setolf", "/x", "-h"}, 0, std::string(configs::kHelp) + "\n", "", "", saved},
      {"help long", std::nullopt, {"--help"}, 0, std::string(configs::kHelp) + "\n", "", "", std::nullopt},
      {"unknown flag", std::nullopt, {"--bogus"}, 2, "", "unknown flag: --bogus\n" + kUsage, "", std::nullopt},
      {"unknown shorthand", std::nullopt, {"-x"}, 2, "", "unknown shorthand flag: 'x' in -x\n" + kUsage, "", std::nullopt},
      {"missing value", std::nullopt, {"--setolf"}, 2, "", "flag needs an argument: --setolf\n" + kUsage, "", std::nullopt},
      {"bad number, defaults from the file",
       saved,
       {"--cachesize", "ten"},
       2,
       "",
       "invalid argument \"ten\" for \"--cachesize\" flag: strconv.ParseInt: parsing \"ten\": invalid syntax\n"
       "Usage of orven:\n"
       "      --cachesize int   Set an number to the cache size (default 10)\n"
       "  -h, --help            Display help information\n"
       "      --setnlf string   Set the path to the new log file (default \"/n.log\")\n"
       "      --setolf string   Set the path to the old log file (default \"/o.log\")\n"
       "      --show            Show the configuration\n",
       "",
       saved},
      {"after -- nothing is a flag", std::nullopt, {"--", "--bogus"}, -1, "", "", "both old and new log file paths must be provided",
       std::nullopt},
      {"malformed file ignored",
       std::string("{\"old_log_file_path\": \"/o.log\", "),
       {"--setnlf", "/n.log"},
       -1,
       "Configuration updated successfully.\n",
       "",
       "both old and new log file paths must be provided",
       "{\n  \"old_log_file_path\": \"\",\n  \"new_log_file_path\": \"/n.log\",\n  \"cachesize\": 10\n}",
       "",
       "/n.log"},
      {"wrong type ignored whole",
       std::string("{\"old_log_file_path\": \"/o.log\", \"new_log_file_path\": \"/n.log\", \"cachesize\": \"5\"}"),
       {},
       -1,
       "",
       "",
       "both old and new log file paths must be provided",
       std::string("{\"old_log_file_path\": \"/o.log\", \"new_log_file_path\": \"/n.log\", \"cachesize\": \"5\"}")},
      {"unknown keys and any case",
       std::string("{\"Old_Log_File_Path\": \"/o.log\", \"new_log_file_path\": \"/n.log\", \"extra\": [1], \"cachesize\": 0}"),
       {},
       -1,
       "",
       "",
       "",
       std::string("{\"Old_Log_File_Path\": \"/o.log\", \"new_log_file_path\": \"/n.log\", \"extra\": [1], \"cachesize\": 0}"),
       "/o.log",
       "/n.log",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d("orven-config-");
    std::string file = d.path() + "/config.json";
    if (c.file) WriteFile(file, *c.file);
    auto o = configs::LoadConfig(c.args, d.path());
    EXPECT_EQ(o.exitCode, c.exit);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.error.text(), c.error);
    if (c.after) {
      EXPECT_EQ(ReadFile(file), *c.after);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    if (c.exit < 0) {
      EXPECT_EQ(o.config.OldLogFilePath, c.oldPath);
      EXPECT_EQ(o.config.NewLogFilePath, c.newPath);
      EXPECT_EQ(o.config.CacheSize, c.size);
    }
    // Nothing left beside it.
    int entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path())) ++entries;
    EXPECT_EQ(entries, c.after ? 1 : 0);
  }
}

TEST(OrvenConfig, SavedFileMode) {
  TempDir d("orven-mode-");
  mode_t old = ::umask(077);
  auto o = configs::LoadConfig({"--setolf", "/a", "--setnlf", "/b"}, d.path());
  ::umask(old);
  EXPECT_FALSE(o.error);
  struct stat st {};
  ASSERT_EQ(::stat((d.path() + "/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A directory in the file's place: the save fails with a clear error.
  TempDir e("orven-mode-");
  std::filesystem::create_directories(e.path() + "/config.json/sub");
  auto f = configs::LoadConfig({"--setolf", "/a", "--setnlf", "/b"}, e.path());
  EXPECT_EQ(f.error.text().rfind("failed to save configuration: rename " + e.path() + "/config.json: ", 0), 0u)
      << f.error.text();
}
