#include "pkg/util/subproc/subproc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

using subproc::Options;

namespace {
Options Sh(std::string script) { return Options{.argv = {"sh", "-c", std::move(script)}}; }
}  // namespace

TEST(Subproc, ExitStatusTexts) {
  struct Case {
    const char* script;
    std::string text;
    bool ok;
  } cases[] = {
      {"exit 0", "exit status 0", true},
      {"exit 3", "exit status 3", false},
      {"kill -KILL $$", "signal: killed", false},
      {"kill -TERM $$", "signal: terminated", false},
      {"kill -INT $$", "signal: interrupt", false},
  };
  for (const auto& c : cases) {
    auto o = subproc::Run(Sh(c.script));
    EXPECT_EQ(o.status.Text(), c.text) << c.script;
    EXPECT_EQ(o.status.ok(), c.ok) << c.script;
    EXPECT_EQ(bool(o.error), !c.ok) << c.script;
    if (!c.ok) {
      EXPECT_EQ(o.error.text(), c.text);
    }
  }
  EXPECT_EQ(subproc::SignalName(99), "signal 99");
}

TEST(Subproc, OutputEnvironmentDirectoryAndInput) {
  auto dir = std::filesystem::temp_directory_path() / ("subproc_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Options o = Sh("echo out:$ZYL_X; echo err:$HOME >&2; pwd; cat");
  o.env = std::vector<std::string>{"ZYL_X=1", "PATH=/usr/bin:/bin"};
  o.dir = dir.string();
  o.input = "from stdin\n";
  auto r = subproc::Run(o);
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.out, "out:1\n" + std::filesystem::canonical(dir).string() + "\nfrom stdin\n");
  EXPECT_EQ(r.err, "err:\n") << "only the given environment reaches the child";

  o.mergeStderr = true;
  o.input.reset();
  r = subproc::Run(o);
  EXPECT_EQ(r.out, "out:1\nerr:\n" + std::filesystem::canonical(dir).string() + "\n");
  EXPECT_EQ(r.err, "");
  std::filesystem::remove_all(dir);
}

TEST(Subproc, DiscardedStreamsGoToDevNull) {
  struct Case {
    bool discardOut, discardErr, merge;
    const char* out;
    const char* err;
  } cases[] = {
      {true, false, false, "", "e\n"},
      {false, true, false, "o\n", ""},
      {true, true, false, "", ""},
      {true, false, true, "", ""},  // merged into the discarded output
      {false, true, true, "o\ne\n", ""},
  };
  for (const auto& c : cases) {
    Options o = Sh("echo o; echo e >&2");
    o.discardStdout = c.discardOut;
    o.discardStderr = c.discardErr;
    o.mergeStderr = c.merge;
    std::string what = std::to_string(c.discardOut) + std::to_string(c.discardErr) + std::to_string(c.merge);
    auto p = subproc::Process::Start(o);
    ASSERT_TRUE(p) << what;
    // No pipe is made for a discarded stream: nothing the child leaves
    // running can hold the parent's read open.
    EXPECT_EQ(p->StdoutFd() < 0, c.discardOut) << what;
    EXPECT_EQ(p->StderrFd() < 0, c.discardErr || c.merge) << what;
    p->Wait();
    auto r = subproc::Run(o);
    EXPECT_FALSE(r.error) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST(Subproc, StartFailures) {
  auto r = subproc::Run(Options{.argv = {"zyl-no-such-program"}});
  EXPECT_EQ(r.error.text(), "exec: \"zyl-no-such-program\": executable file not found in $PATH");
  r = subproc::Run(Options{.argv = {"/nonexistent/prog"}});
  EXPECT_EQ(r.error.text(), "fork/exec /nonexistent/prog: no such file or directory");
  r = subproc::Run(Options{.argv = {"true"}, .dir = "/nonexistent-dir"});
  EXPECT_TRUE(r.error);
  r = subproc::Run(Options{});
  EXPECT_TRUE(r.error);
}

// A bare name is looked up in PATH's directories only: an empty PATH or an
// empty entry never stands for the working directory.
TEST(Subproc, LookPathNeverSearchesTheWorkingDirectory) {
  char tmpl[] = "/tmp/zyl-lookpath-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string prog = dir + "/zyl-here";
  {
    int fd = ::open(prog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  struct Case {
    std::string path;
    bool found;
  } cases[] = {{"PATH=", false}, {"PATH=:/usr/bin", false}, {"PATH=/usr/bin:", false}, {"PATH=/usr/bin::/bin", false},
               {"PATH=" + dir, true}};
  for (const auto& c : cases) {
    auto r = subproc::LookPath("zyl-here", {c.path});
    EXPECT_EQ(r.has_value(), c.found) << c.path << " -> " << (r ? *r : r.error().text());
    if (r) {
      EXPECT_EQ(*r, prog) << c.path;
    }
  }
  // Without PATH at all, too.
  EXPECT_FALSE(subproc::LookPath("zyl-here", {}).has_value());
  ASSERT_EQ(::chdir(old), 0);
  std::filesystem::remove_all(dir);
}

TEST(Subproc, NoDescriptorLeaksAndSigpipeIsDefault) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  int leaky = ::dup2(fd, 100);
  ::close(fd);
  ASSERT_EQ(leaky, 100);
  auto prev = ::signal(SIGPIPE, SIG_IGN);
  auto r = subproc::Run(Sh("ls /proc/self/fd; grep SigIgn /proc/self/status"));
  ::signal(SIGPIPE, prev);
  ::close(leaky);
  ASSERT_FALSE(r.error) << r.error.text();
  // 0, 1, 2 and the directory that ls itself reads; never the parent's 100.
  EXPECT_EQ(r.out.substr(0, r.out.find("SigIgn")), "0\n1\n2\n3\n");
  // SIGPIPE (bit 13) must not be ignored in the child.
  auto mask = std::stoull(r.out.substr(r.out.find("SigIgn:") + 7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(Subproc, StreamingSignalsAndLines) {
  Options o = Sh("echo a; echo b; sleep 30");
  o.newSession = true;
  auto p = subproc::Process::Start(o);
  ASSERT_TRUE(p);
  std::vector<std::string> lines;
  subproc::LineSplitter split([&](std::string_view l) { lines.emplace_back(l); });
  // Read until both lines arrived, then stop the whole group.
  char buf[64];
  while (lines.size() < 2) {
    ssize_t n = ::read(p->StdoutFd(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    split.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ASSERT_FALSE(p->SignalGroup(SIGTERM));
  ASSERT_FALSE(p->Drain(nullptr, nullptr));
  EXPECT_EQ(p->Wait().Text(), "signal: terminated");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(p->Signal(SIGTERM)) << "a finished process cannot be signalled";

  std::vector<std::string> got;
  subproc::LineSplitter s2([&](std::string_view l) { got.emplace_back(l); });
  s2.Feed("x\ny");
  s2.Feed("z\n\nw");
  s2.Finish();
  EXPECT_EQ(got, (std::vector<std::string>{"x", "yz", "", "w"}));
}

TEST(Subproc, DroppedProcessIsKilledAndReaped) {
  pid_t pid;
  {
    auto p = subproc::Process::Start(Sh("sleep 30"));
    ASSERT_TRUE(p);
    pid = p->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0) << "no zombie left behind";
}
