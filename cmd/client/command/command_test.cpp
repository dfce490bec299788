#include "cmd/client/command/command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using command::ParseArgs;
namespace fs = std::filesystem;

namespace {

// Each test runs in a fresh working directory with its own "root" and "home"
// search directories beside it.
class ZylcConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    std::string t = (fs::temp_directory_path() / "zylccfg_XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    fs::create_directories(dir_ + "/cwd");
    fs::create_directories(dir_ + "/root");
    fs::create_directories(dir_ + "/home");
    fs::current_path(dir_ + "/cwd");
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void Write(const std::string& where, const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(dir_ + "/" + where + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + where + "/" + name) << text;
  }
  command::Parsed Parse(std::vector<std::string> args) { return ParseArgs(args, dir_ + "/home", dir_ + "/root/"); }
  fs::path old_;
  std::string dir_;
};

}  // namespace

TEST_F(ZylcConfig, DefaultsWithoutAnyFile) {
  auto p = Parse({"stray", "words"});
  ASSERT_EQ(p.exitCode, -1) << p.err << p.fatal;
  const auto& c = p.cfg;
  EXPECT_EQ(c.Server.Url, "127.0.0.1");
  EXPECT_EQ(c.Server.Port, "8087");
  EXPECT_EQ(c.Server.DebugUrl, "127.0.0.1");
  EXPECT_EQ(c.Server.DebugPort, "9090");
  EXPECT_TRUE(c.Client.Onprem);
  EXPECT_EQ(c.Client.Max_ch_cap, 10);
  EXPECT_TRUE(c.Server.Pair.empty() && c.Server.User.empty() && c.Server.Pass.empty() && c.Server.Cert.empty() &&
              c.Client.Exclude.empty());
  EXPECT_FALSE(c.Client.VPN || c.Client.Cli || c.Client.Global);
  EXPECT_TRUE(p.out.empty());
}

TEST_F(ZylcConfig, FlagBeatsFileBeatsDefault) {
  Write("cwd", ".zylc.toml",
        "[SERVER]\nPort = 9443\npair = \"from-file\"\nCertificate = \"/ca.pem\"\n"
        "[Client]\nOnPrem = false\nvpn = \"true\"\nMax_Ch_Cap = \"25\"\nexclude = \"/x\"\n");
  struct Case {
    std::vector<std::string> args;
    std::string port, pair;
    bool onprem, vpn, global;
    std::int64_t cap;
  } cases[] = {
      {{}, "9443", "from-file", false, true, false, 25},
      {{"--port", "8443", "--pair=flag"}, "8443", "flag", false, true, false, 25},
      {{"--onprem", "--VPN=false", "--max_ch_cap", "3", "--global"}, "9443", "from-file", true, false, true, 3},
      {{"--onprem=false"}, "9443", "from-file", false, true, false, 25},
  };
  for (const auto& tc : cases) {
    auto p = Parse(tc.args);
    ASSERT_EQ(p.exitCode, -1) << p.err << p.fatal;
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    EXPECT_EQ(p.cfg.Server.Port, tc.port);
    EXPECT_EQ(p.cfg.Server.Pair, tc.pair);
    EXPECT_EQ(p.cfg.Client.Onprem, tc.onprem);
    EXPECT_EQ(p.cfg.Client.VPN, tc.vpn);
    EXPECT_EQ(p.cfg.Client.Global, tc.global);
    EXPECT_EQ(p.cfg.Client.Max_ch_cap, tc.cap);
    EXPECT_EQ(p.cfg.Server.Cert, "/ca.pem");
    EXPECT_EQ(p.cfg.Client.Exclude, "/x");
  }
}

TEST_F(ZylcConfig, SearchOrderAndNames) {
  Write("root", ".zylc.toml", "[server]\nurl = \"root\"\n");
  Write("home", ".zylc.toml", "[server]\nurl = \"home\"\n");
  Write("home", "sub/other.toml", "[server]\nurl = \"other\"\n");
  Write("cwd", "broken.toml", "[server\nurl=");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string url;
    std::string fatalPrefix;
  } cases[] = {
      {{}, -1, "root", ""},                                   // "/" before "$HOME/"
      {{"--config-file="}, -1, "root", ""},                   // empty: the default name
      {{"--config-file", "sub/other.toml"}, -1, "other", ""}, // relative, found below home
      {{"--config-file", "missing.toml"}, -1, "127.0.0.1", ""},  // nowhere: flags and defaults
      {{"--config-file", ".zylc"}, 1, "", "Filename extension is invaild: .zylc \n"},
      {{"--config-file", "x.yaml"}, 1, "", "Filename extension is invaild: x.yaml \n"},
      {{"--config-file", "broken.toml"}, 1, "", "Error reading config file, "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    auto p = Parse(tc.args);
    EXPECT_EQ(p.exitCode, tc.exit) << p.err << p.fatal;
    if (tc.exit < 0) {
      EXPECT_EQ(p.cfg.Server.Url, tc.url);
    }
    EXPECT_EQ(p.fatal.substr(0, tc.fatalPrefix.size()), tc.fatalPrefix);
  }
  // A broken default file is ignored as a whole: the search stops at it.
  fs::remove(dir_ + "/root/.zylc.toml");
  Write("cwd", ".zylc.toml", "this is [not toml");
  auto p = Parse({});
  EXPECT_EQ(p.exitCode, -1) << p.fatal;
  EXPECT_EQ(p.cfg.Server.Url, "127.0.0.1");
}

TEST_F(ZylcConfig, HelpAndBadFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string out;  // standard output
  } cases[] = {
      {{"-h"}, "Options specified on command line are merged with <config-file>\n"},
      {{"-help"}, "Options specified on command line are merged with <config-file>\n"},
      {{"--help"}, "Options specified on command line are merged with <config-file>\n"},
      {{"--nosuch"}, "unknown flag: --nosuch\n"},
      {{"--port", "abc"}, "invalid argument \"abc\" for \"--port\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax\n"},
      {{"--VPN=maybe"}, "invalid argument \"maybe\" for \"--VPN\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax\n"},
      {{"--url"}, "flag needs an argument: --url\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    auto p = Parse(tc.args);
    EXPECT_EQ(p.exitCode, 2);
    EXPECT_EQ(p.out, tc.out);
    EXPECT_NE(p.err.find("Usage of zylc: \n"), std::string::npos);
  }
  // Hidden flags stay out of the listing; the rest keep their order.
  std::string u = command::Usage();
  for (const char* hidden : {"--onprem", "--VPN", "--max_ch_cap", "--global"}) EXPECT_EQ(u.find(hidden), std::string::npos);
  EXPECT_LT(u.find("--port int"), u.find("--url string"));
  EXPECT_LT(u.find("--config-file"), u.find("--cli"));
  EXPECT_NE(u.find("Network port of server (default 8087)"), std::string::npos);
}

TEST_F(ZylcConfig, DecodeErrorKeepsGoing) {
  Write("cwd", ".zylc.toml", "[client]\nmax_ch_cap = \"lots\"\n[server]\nport = 1\n");
  auto p = Parse({});
  EXPECT_EQ(p.exitCode, -1);
  EXPECT_EQ(p.out.rfind("couldn't read config: ", 0), 0u) << p.out;
  EXPECT_NE(p.out.back(), '\n');
  EXPECT_EQ(p.cfg.Server.Port, "1");
}

TEST(ZylcNewClientConfig, FillsDefaultsForEmptyAddresses) {
  auto c = command::NewClientConfig("", "443", "", "12000", false, "/ex", true, "pp", 7, true);
  EXPECT_EQ(c->Server.Url, "127.0.0.1");
  EXPECT_EQ(c->Server.DebugUrl, "127.0.0.1");
  EXPECT_EQ(c->Server.Port, "443");
  EXPECT_EQ(c->Server.DebugPort, "12000");
  EXPECT_FALSE(c->Client.Onprem);
  EXPECT_TRUE(c->Client.VPN && c->Client.Global);
  EXPECT_EQ(c->Client.Max_ch_cap, 7);
  EXPECT_EQ(c->Server.Pair, "pp");
  EXPECT_EQ(c->Client.Exclude, "/ex");
  EXPECT_TRUE(c->Server.Cert.empty());
}
