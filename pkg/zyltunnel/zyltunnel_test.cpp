// The `zyltunnel` program as users run it: options before and after the
// command, exit statuses and where each text goes, the port's sources and
// their order, the pid file, SIGUSR2 and the listener's plain answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "pkg/util/subproc/subproc.h"
#include "pkg/zyltunnel/cli.h"
#include "pkg/zyltunnel/share/testnet.h"

namespace zyltunnel {
namespace {

namespace fs = std::filesystem;
using namespace share::testnet;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "zyltunnel_XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
  }
  void TearDown() override {
    procs_.clear();
    fs::remove_all(dir_);
  }

  subproc::Output Run(std::vector<std::string> args) {
    std::vector<std::string> argv = {"timeout", "20", ZYLTUNNEL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return subproc::Run({.argv = argv, .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}, .dir = dir_});
  }

  // Starts a long-running command with its output in files <name>.out and
  // <name>.err under the test's directory.
  subproc::Process& Start(const std::string& name, std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + name + ".out 2>" + name + ".err",
                                     ZYLTUNNEL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("PATH=/usr/bin:/bin");
    auto p = subproc::Process::Start({.argv = argv, .env = env, .dir = dir_});
    EXPECT_TRUE(p) << p.error().text();
    procs_.push_back(std::make_unique<subproc::Process>(std::move(*p)));
    return *procs_.back();
  }

  // Waits until the file holds text (at most 20 s).
  bool WaitText(const std::string& name, const std::string& text) {
    for (int i = 0; i < 400; ++i) {
      if (Slurp(dir_ + "/" + name).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string dir_;
  std::vector<std::unique_ptr<subproc::Process>> procs_;
};

TEST_F(Program, OptionsTextsAndExitStatuses) {
  const std::string version = "0.0.0-src\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-v"}, 1, version, ""},
      {{"--version", "server"}, 1, version, ""},
      {{"-version=true", "client", "x"}, 1, version, ""},
      {{}, 1, "", ProgramHelp()},
      {{"tunnel"}, 1, "", ProgramHelp()},
      {{"--help"}, 1, "", ProgramHelp()},
      {{"-h", "nosuch"}, 1, "", ProgramHelp()},
      {{"-x", "server"}, 2, "", "flag provided but not defined: -x\n"},
      {{"--Server"}, 2, "", "flag provided but not defined: -Server\n"},
      {{"server", "-x"}, 1, ServerHelp(), "flag provided but not defined: -x\n"},
      {{"server", "-h"}, 1, ServerHelp(), ""},
      {{"server", "--help"}, 1, ServerHelp(), ""},
      {{"server", "--port"}, 1, ServerHelp(), "flag needs an argument: -port\n"},
      {{"server", "--reverse=yes"}, 1, ServerHelp(), "invalid boolean value \"yes\" for -reverse: parse error\n"},
      {{"server", "-V"}, 1, ServerHelp(), "flag provided but not defined: -V\n"},
  };
  for (const auto& c : cases) {
    auto o = Run(c.args);
    std::string name = testing::PrintToString(c.args);
    EXPECT_EQ(o.status.code, c.status) << name << o.err;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, c.err) << name;
  }
  // Fatal ends go through the standard logger: date, time, message, 1.
  struct Fatal {
    std::vector<std::string> args;
    std::string tail;
  } fatals[] = {
      {{"server", "--proxy", "nohost"}, "server: server: Missing protocol (nohost)\n"},
      {{"server", "--authfile", "missing.json"}, "server: "},
      {{"server", "--host", "127.0.0.1", "-p", "70000"}, "server: "},
  };
  for (const auto& f : fatals) {
    auto o = Run(f.args);
    std::string name = testing::PrintToString(f.args);
    EXPECT_EQ(o.status.code, 1) << name << o.err;
    ASSERT_GT(o.err.size(), 20u) << name;
    EXPECT_TRUE(o.err[4] == '/' && o.err[7] == '/' && o.err[10] == ' ') << o.err;
    EXPECT_NE(o.err.find(f.tail), std::string::npos) << name << ": " << o.err;
  }
}

TEST_F(Program, ServerListensWhereItsOptionsAndEnvironmentSay) {
  int p1 = FreePort(), p2 = FreePort(), p3 = FreePort();
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    int port;
  } cases[] = {
      {"a", {"server", "--host", "127.0.0.1", "-p", std::to_string(p1), "--key", "k1"},
       {"PORT=" + std::to_string(FreePort())}, p1},
      {"b", {"server", "--host=127.0.0.1", "-p", std::to_string(p1), "--port", std::to_string(p2), "--key", "k1"},
       {"PORT=" + std::to_string(p1)}, p2},
      {"c", {"server", "--pid"}, {"HOST=127.0.0.1", "PORT=" + std::to_string(p3), "ZYLTUNNEL_KEY=k2"}, p3},
  };
  std::map<std::string, std::string> fingerprints;
  for (const auto& c : cases) {
    Start(c.name, c.args, c.env);
    std::string listening = "server: Listening on 127.0.0.1:" + std::to_string(c.port) + "...";
    ASSERT_TRUE(WaitText(c.name + ".out", listening)) << c.name << ": " << Slurp(dir_ + "/" + c.name + ".out")
                                                       << Slurp(dir_ + "/" + c.name + ".err");
    auto out = Slurp(dir_ + "/" + c.name + ".out");
    auto at = out.find("server: Fingerprint ");
    ASSERT_NE(at, std::string::npos);
    fingerprints[c.name] = out.substr(at + 20, 47);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      up = HttpGet(c.port, "/health").first == 200;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(up) << c.name;
    EXPECT_EQ(HttpGet(c.port, "/health"), std::make_pair(200, std::string("OK\n")));
    EXPECT_EQ(HttpGet(c.port, "/health?x"), std::make_pair(404, std::string("Not found")));
    EXPECT_EQ(HttpGet(c.port, "/version"), std::make_pair(200, std::string("0.0.0-src")));
  }
  // The key seed gives the same key on every start, from either source.
  EXPECT_EQ(fingerprints["a"], fingerprints["b"]);
  EXPECT_NE(fingerprints["a"], fingerprints["c"]);

  // The pid file: digits only, 0644; a second process replaces it.
  auto& c = *procs_.back();
  EXPECT_EQ(Slurp(dir_ + "/zyltunnel.pid"), std::to_string(c.pid()));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/zyltunnel.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  int p4 = FreePort();
  auto& d = Start("d", {"server", "--pid", "--host", "127.0.0.1", "-p", std::to_string(p4)}, {});
  ASSERT_TRUE(WaitText("d.out", "Listening on"));
  EXPECT_EQ(Slurp(dir_ + "/zyltunnel.pid"), std::to_string(d.pid()));

  // SIGUSR2 prints the statistics line on standard error (caught from one
  // second after the start).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_FALSE(d.Signal(SIGUSR2));
  EXPECT_TRUE(WaitText("d.err", "Stats: ")) << Slurp(dir_ + "/d.err");
  EXPECT_EQ(::kill(d.pid(), 0), 0) << "SIGUSR2 ended the server";
  (void)d.Signal(SIGTERM);
  d.Wait();
  // The pid file stays after the end.
  EXPECT_TRUE(fs::exists(dir_ + "/zyltunnel.pid"));
}

}  // namespace
}  // namespace zyltunnel
