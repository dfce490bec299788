#include "cmd/server/commands/command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/server/commands/run.h"

using commands::ParseArgs;

namespace {

// Runs each test in a fresh working directory that is also the home.
class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::string t = (std::filesystem::temp_directory_path() / "zyldcfg_XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  commands::Parsed Parse(std::vector<std::string> args) { return ParseArgs(args, dir_); }
  std::filesystem::path old_;
  std::string dir_;
};

}  // namespace

TEST_F(Config, DefaultsWithoutAnyFile) {
  auto p = Parse({});
  ASSERT_EQ(p.exitCode, -1) << p.err << p.fatal;
  const auto& c = p.cfg;
  EXPECT_EQ(c.Server.Url, "0.0.0.0");
  EXPECT_EQ(c.Server.Port, "443");
  EXPECT_EQ(c.Server.Log, "log");
  EXPECT_EQ(c.Server.Max_ch_cap, 10);
  EXPECT_EQ(c.Server.DebugPort, "8888");
  EXPECT_EQ(c.Infra.Root, "./");
  EXPECT_EQ(c.Infra.Certdir, "/opt/zylvanta/zylflow/bin/");
  EXPECT_EQ(c.Infra.Cloud, "aws");
  EXPECT_EQ(c.Infra.Username, "ubuntu");
  EXPECT_FALSE(c.Infra.Control || c.Infra.Workload || c.Infra.Data || c.Server.VPN || c.Client.Clientflow);
  EXPECT_TRUE(c.Server.ServerMap.empty());
  EXPECT_EQ(commands::CertFile(c), "/opt/zylvanta/zylflow/bin/new.crt");
}

TEST_F(Config, FlagBeatsFileBeatsDefault) {
  Write(".zyld.toml",
        "[SERVER]\nPort = 9443\npair = \"from-file\"\nVPN = true\nMax_Ch_Cap = \"25\"\ndebugport = 7000\n"
        "servermap_raw = \" east = 1.2.3.4:1 , bad-piece \"\n[server.servermap]\nWest = \"5.6.7.8:2\"\nEast = \"x\"\n"
        "[Infra]\ncontrol = true\nroot = \"/data/\"\nhostname = \"h\"\n[client]\nip = \"9.9.9.9\"\n"
        "[tunnel]\nverbose = \"true\"\nauth = \"u:p\"\n");
  struct Case {
    std::vector<std::string> args;
    std::string port, pair, root;
    bool vpn, control;
  } cases[] = {
      {{}, "9443", "from-file", "/data/", true, true},
      {{"--port", "8000", "--pair=flag", "--VPN=false"}, "8000", "flag", "/data/", false, true},
      {{"--root", "/r/", "--control=false", "--cli"}, "9443", "from-file", "/r/", true, false},
  };
  for (const auto& k : cases) {
    auto p = Parse(k.args);
    ASSERT_EQ(p.exitCode, -1) << p.err << p.fatal;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.cfg.Server.Port, k.port);
    EXPECT_EQ(p.cfg.Server.Pair, k.pair);
    EXPECT_EQ(p.cfg.Infra.Root, k.root);
    EXPECT_EQ(p.cfg.Server.VPN, k.vpn);
    EXPECT_EQ(p.cfg.Infra.Control, k.control);
    EXPECT_EQ(p.cfg.Server.Max_ch_cap, 25);
    EXPECT_EQ(p.cfg.Server.DebugPort, "7000") << "numbers of the file become text";
    EXPECT_EQ(p.cfg.Infra.Cloud, "aws");
    EXPECT_EQ(p.cfg.Infra.Hostname, "h");
    EXPECT_EQ(p.cfg.Client.Ip, "9.9.9.9");
    EXPECT_TRUE(p.cfg.Tunnel.Verbose);
    EXPECT_EQ(p.cfg.Tunnel.Auth, "u:p");
    std::map<std::string, std::string> want = {{"east", "1.2.3.4:1"}, {"west", "5.6.7.8:2"}};
    EXPECT_EQ(p.cfg.Server.ServerMap, want);
  }
  // The list from the flag replaces the file's list and keeps its case.
  auto p = Parse({"--servermap", "North=1:1, east = 2:2"});
  std::map<std::string, std::string> want = {{"North", "1:1"}, {"east", "2:2"}, {"west", "5.6.7.8:2"}};
  EXPECT_EQ(p.cfg.Server.ServerMap, want);
}

TEST_F(Config, ValuesOfTheWrongTypeAreReportedAndSkipped) {
  Write(".zyld.toml", "[server]\nmax_ch_cap = \"lots\"\nVPN = [1]\npair = \"ok\"\n");
  auto p = Parse({});
  ASSERT_EQ(p.exitCode, -1);
  EXPECT_EQ(p.out.rfind("couldn't read config: 2 error(s) decoding:", 0), 0u) << p.out;
  EXPECT_NE(p.out.back(), '\n') << "no line end";
  EXPECT_EQ(p.cfg.Server.Max_ch_cap, 10);
  EXPECT_FALSE(p.cfg.Server.VPN);
  EXPECT_EQ(p.cfg.Server.Pair, "ok");
}

TEST_F(Config, ConfigFileNames) {
  Write("other.toml", "[server]\npair = \"other\"\n");
  Write("broken.toml", "[server\n");
  struct Case {
    std::string name;
    int exit;
    std::string fatal;
    std::string pair;
  } cases[] = {
      {"other.toml", -1, "", "other"},
      {"other", -1, "", "other"},
      {dir_ + "/other.toml", -1, "", "other"},
      {"missing.toml", 1, "Error reading config file, missing.toml", ""},
      {"broken.toml", 1, "Error reading config file, broken.toml", ""},
      {"conf.yaml", 1, "Filename extension is invaild: conf.yaml \n", ""},
      {"conf.TOML", 1, "Filename extension is invaild: conf.TOML \n", ""},
      {".zyld.toml", -1, "", ""},
      {"", -1, "", ""},
  };
  for (const auto& k : cases) {
    auto p = Parse({"--config-file", k.name});
    EXPECT_EQ(p.exitCode, k.exit) << k.name;
    EXPECT_EQ(p.fatal, k.fatal) << k.name;
    if (k.exit < 0) {
      EXPECT_EQ(p.cfg.Server.Pair, k.pair) << k.name;
    }
  }
}

TEST_F(Config, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string firstErrLine;
  } cases[] = {
      {{"--port=8443"}, -1, ""},
      {{"--port", "0x10"}, -1, ""},
      {{"--VPN", "positional"}, -1, ""},
      {{"--", "--nosuch"}, -1, ""},
      {{"--help"}, 2, "Usage of zyld: "},
      {{"-h"}, 2, "Usage of zyld: "},
      {{"--nosuch"}, 2, "unknown flag: --nosuch"},
      {{"-x"}, 2, "unknown shorthand flag: 'x' in -x"},
      {{"--port"}, 2, "flag needs an argument: --port"},
      {{"--port", "abc"}, 2, R"(invalid argument "abc" for "--port" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--VPN=maybe"}, 2,
       R"(invalid argument "maybe" for "--VPN" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
  };
  for (const auto& k : cases) {
    auto p = Parse(k.args);
    EXPECT_EQ(p.exitCode, k.exit) << k.args[0];
    if (k.exit < 0) continue;
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), k.firstErrLine) << k.args[0];
    EXPECT_NE(p.err.find(commands::Usage()), std::string::npos) << "usage on standard error";
    if (k.firstErrLine.starts_with("Usage"))
      EXPECT_EQ(p.out, "Options specified on command line are merged with <config-file>\n");
    else
      EXPECT_EQ(p.out, k.firstErrLine + "\n");
  }
  EXPECT_EQ(Parse({"--port", "0x10"}).cfg.Server.Port, "16");
  EXPECT_TRUE(Parse({"--VPN", "positional"}).cfg.Server.VPN);
}

TEST(Usage, ListsVisibleFlagsInOrder) {
  std::string u = commands::Usage();
  EXPECT_EQ(u.rfind("Usage of zyld: \n      --port int ", 0), 0u) << u;
  EXPECT_EQ(u.find("--url"), std::string::npos) << "url is hidden";
  std::vector<std::string> order = {"--port", "--pair",   "--config-file", "--cli",        "--root",    "--certdir",
                                    "--control", "--workload", "--data", "--cloud", "--VPN", "--Max_ch_cap",
                                    "--version", "--search", "--log", "--servermap", "--username", "--siteid",
                                    "--keyseed", "--authfile", "--auth ", "--proxy", "--socks5", "--reverse",
                                    "--verbose", "--global", "--debugport", "--debugurl", "--clientflow"};
  size_t at = 0;
  for (const auto& f : order) {
    size_t p = u.find(f, at);
    ASSERT_NE(p, std::string::npos) << f;
    at = p;
  }
  EXPECT_NE(u.find("Network port of server (default 443)"), std::string::npos);
  EXPECT_NE(u.find("Name of config file (default \".zyld.toml\")"), std::string::npos);
  EXPECT_NE(u.find("Pairing check string\n"), std::string::npos);
  EXPECT_NE(u.find("Inside VPN\n"), std::string::npos);
}
