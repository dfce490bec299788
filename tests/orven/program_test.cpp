// The orven program: exit statuses, its output on start and shutdown.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <regex>

#include "pkg/orven/configs/config.h"
#include "tests/orven/util.h"

using namespace orventest;

namespace {

const std::string kDated = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

bool Matches(const std::string& text, const std::string& re) { return std::regex_match(text, std::regex(re)); }

std::string Escape(const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

}  // namespace

TEST(OrvenProgram, ExitStatuses) {
  TempDir d("orven-prog-");
  WriteFile(d.path() + "/old.log", "getFileAsync: Read file:///x in 1 chunks from 0 same_host false\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;  // config.json; empty: none
    int status;
    std::string out;  // exact, or a regular expression when it starts with "re:"
    std::string err;
  } cases[] = {
      {"help", {"--help"}, "", 0, std::string(configs::kHelp) + "\n", ""},
      {"show",
       {"--show"},
       R"({"old_log_file_path": "/o", "new_log_file_path": "/n", "cachesize": 4})",
       0,
       "Filepath for old log file: /o\nFilepath for new log file: /n\nCache Size : 4\n",
       ""},
      {"unknown flag", {"--nope"}, "", 2, "", "re:unknown flag: --nope\nUsage of orven:\n(.|\n)*"},
      {"bad value", {"--cachesize", "x"}, "", 2, "", "re:invalid argument \"x\" for \"--cachesize\" flag: (.|\n)*"},
      {"no configuration", {}, "", 1, "", "re:" + kDated + "Configuration error: both old and new log file paths must be provided\n"},
      {"missing old log",
       {"--setolf", d.path() + "/none.log", "--setnlf", d.path() + "/new.log"},
       "",
       1,
       "Configuration updated successfully.\nStarting orven processing...\nUsing old log file: " + d.path() +
           "/none.log\nUsing new log file: " + d.path() + "/new.log\nParsing old log file...\n",
       "re:" + kDated + "Failed to parse old log file: failed to open old log file: open " + Escape(d.path()) +
           "/none\\.log: no such file or directory\n"},
      {"new log cannot be created",
       {"--setolf", d.path() + "/old.log", "--setnlf", d.path() + "/nodir/new.log"},
       "",
       1,
       "re:(.|\n)*Old log file parsed successfully\\.\n",
       "re:" + kDated + "Failed to initialize batch writer: open " + Escape(d.path()) +
           "/nodir/new\\.log: no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd("orven-cwd-");
    if (!c.config.empty()) WriteFile(cwd.path() + "/config.json", c.config);
    Program p(ORVEN_BIN, c.args, cwd.path());
    EXPECT_EQ(p.Wait(), c.status);
    for (auto [got, want] : {std::pair{p.Out(), c.out}, std::pair{p.Err(), c.err}}) {
      if (want.rfind("re:", 0) == 0) {
        EXPECT_TRUE(Matches(got, want.substr(3))) << got;
      } else {
        EXPECT_EQ(got, want);
      }
    }
  }
}

// SIGTERM ends the run as SIGINT does, with the same messages and status 0.
TEST(OrvenProgram, Signals) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    TempDir d("orven-sig-");
    WriteFile(d.path() + "/old.log", "a getFileAsync: Read file:///x in 1 chunks from 0 same_host false\n");
    std::string newLog = d.path() + "/new.log";  // created by the program
    Program p(ORVEN_BIN, {"--setolf", d.path() + "/old.log", "--setnlf", newLog, "--cachesize", "0"}, d.path());
    ASSERT_TRUE(WaitFor([&] { return p.Out().find("Started prediction processing at ") != std::string::npos; }))
        << p.Out() << p.Err();
    struct stat st {};
    ASSERT_EQ(::stat(newLog.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0);
    std::string want = "Configuration updated successfully\\.\nStarting orven processing\\.\\.\\.\n"
                       "Using old log file: " + Escape(d.path()) + "/old\\.log\nUsing new log file: " + Escape(newLog) +
                       "\nParsing old log file\\.\\.\\.\n"
                       "a getFileAsync: Read file:///x in 1 chunks from 0 same_host false\n"
                       "Old log file parsed successfully\\.\n"
                       R"(Started prediction processing at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? \+0000 UTC)" "\n"
                       "\nReceived interrupt signal\\. Shutting down\\.\\.\\.\n"
                       "All monitoring tasks finished\\.\n"
                       R"(Time Taken: (\d+h)?(\d+m)?\d+(\.\d+)?(s|ms|µs|ns))" "\n"
                       "Exiting\\.\n";
    EXPECT_TRUE(Matches(p.Out(), want)) << p.Out();
    EXPECT_EQ(p.Err(), "");
  }
}

// Started with standard output closed, the program must not take that
// number for the new log: its echo of every followed line would then be
// appended to the log it follows, read back and echoed again without end.
TEST(OrvenProgram, ClosedStandardOutput) {
  TempDir d("orven-nostdout-");
  std::string t = d.path() + "/t";
  ::mkdir(t.c_str(), 0755);
  std::string old;
  for (const char* n : {"a", "b", "c", "d"}) {
    WriteFile(t + "/" + n, n);
    old += "getFileAsync: Read file://" + t + "/" + n + " in 1 chunks from 0 same_host false\n";
  }
  WriteFile(d.path() + "/old.log", old);
  std::string newLog = d.path() + "/new.log";
  auto calling = [&](const char* n) { return "Calling OnpremRpc.Getfile: //" + t + "/" + n + " offset 0\n"; };

  int in = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(::inotify_add_watch(in, t.c_str(), IN_OPEN), 0);
  Program p(ORVEN_BIN, {"--setolf", d.path() + "/old.log", "--setnlf", newLog, "--cachesize", "1"}, d.path(), "");
  // Reading a, then c (a hit) opens d. Lines written before the follower
  // started are not examined, so they are written again until d is opened.
  std::string written;
  bool opened = WaitFor([&] {
    std::string lines = std::string(calling("a")) + calling("c");
    AppendFile(newLog, lines);
    written += lines;
    pollfd pf{in, POLLIN, 0};
    if (::poll(&pf, 1, 200) != 1) return false;
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->len && std::string(ev->name) == "d") return true;
    }
    return false;
  });
  ::close(in);
  EXPECT_TRUE(opened) << p.Err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Err(), "");
  // The new log holds what was written to it, nothing of the echo.
  std::string got = ReadFile(newLog);
  EXPECT_EQ(got.size(), written.size());
  EXPECT_EQ(got.substr(0, 2000), written.substr(0, 2000));
}

// Standard output appended to the new log itself: the echo would be
// followed and echoed again without end, so the program refuses to start.
TEST(OrvenProgram, StandardOutputIsTheNewLog) {
  TempDir d("orven-selfecho-");
  WriteFile(d.path() + "/old.log", "getFileAsync: Read file:///x in 1 chunks from 0 same_host false\n");
  std::string newLog = d.path() + "/new.log";
  Program p(ORVEN_BIN, {"--setolf", d.path() + "/old.log", "--setnlf", newLog}, d.path(), newLog.c_str());
  ASSERT_TRUE(WaitFor([&] { return p.Exited(); })) << ReadFile(newLog).substr(0, 2000);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(Matches(p.Err(), kDated + "Failed to start monitoring new log file: standard output is the new log file\n"))
      << p.Err();
}
