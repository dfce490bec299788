// The pieces of the workload runs that need no server: the exit-status
// parser, the line reader, the environment rules, the account and file
// checks. The routes themselves are driven through a real zyld in
// tests/workload.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/workload/runas.h"
#include "app/workload/workload_api.h"
#include "model/records.h"
#include "pkg/util/zjson/json.h"
#include "tests/support/nothreads.h"

namespace {
namespace fs = std::filesystem;

TEST(Workload, GetErrNum) {
  const std::pair<const char*, int> cases[] = {
      {"exit status 3", 3},    {"exit status 255", 255}, {"exit status 0", 0},   {"exit  status 3", 0},
      {"exit status 3 ", 0},   {"exit status x", 0},     {"signal: killed", 0},  {"", 0},
      {"exit status", 0},      {"Exit status 3", 0},     {"exit status -2", -2}, {"exit status 3x", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(workload::getErrNum(text), want) << text;
}

// Feeds the bytes through a pipe (written by another thread, as a child's
// output would be) and collects what ReadLines hands over.
std::pair<std::vector<std::string>, std::string> Lines(const std::string& bytes) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  std::thread writer([&] {
    std::string_view left = bytes;
    while (!left.empty()) {
      ssize_t n = ::write(p[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    ::close(p[1]);
  });
  std::vector<std::string> lines;
  auto err = workload::ReadLines(p[0], [&](std::string_view l) { lines.emplace_back(l); });
  writer.join();
  ::close(p[0]);
  return {lines, err.text()};
}

TEST(Workload, ReadLines) {
  const std::string max(workload::kMaxLine - 1, 'x');  // with its line feed: the largest line
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"lines", "a\nb\n", {"a", "b"}, ""},
      {"last line without line feed", "a\nb", {"a", "b"}, ""},
      {"carriage returns before line ends", "a\r\nb\r", {"a", "b"}, ""},
      {"inner carriage return stays", "a\rb\n", {"a\rb"}, ""},
      {"empty lines", "\n\n", {"", ""}, ""},
      {"nothing", "", {}, ""},
      {"largest line", max + "\nz\n", {max, "z"}, ""},
      {"line one byte too long ends the stream, rest dropped", "a\n" + max + "y\nz\n" + std::string(300000, 'q'),
       {"a"}, "bufio.Scanner: token too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [lines, err] = Lines(c.in);
    EXPECT_EQ(lines, c.want);
    EXPECT_EQ(err, c.err);
  }
}

TEST(Workload, EnvironmentRules) {
  EXPECT_EQ(workload::LastWins({"A=1", "B=2", "A=3", "C=", "B=4"}), (std::vector<std::string>{"A=3", "C=", "B=4"}));
  std::vector<std::string> env = {"PATH=/bin",
                                  "AWS_ACCESS_KEY_ID=k",
                                  "AWS_SECRET_ACCESS_KEY=s",
                                  "AWS_SESSION_TOKEN=t",
                                  "ARM_CLIENT_ID=i",
                                  "ARM_CLIENT_SECRET=c",
                                  "ARM_SUBSCRIPTION_ID=u",
                                  "ARM_TENANT_ID=n",
                                  "GOOGLE_APPLICATION_CREDENTIALS=/x.json",
                                  "TF_VAR_google_credentials={}",
                                  "ZYLVANTA_LOCAL_SERVER=h:1",
                                  "ZYLVANTA_SITE=s",
                                  "AWS_REGION=eu",
                                  "TF_VAR_project=p"};
  EXPECT_EQ(workload::WithoutCredentials(env),
            (std::vector<std::string>{"PATH=/bin", "ZYLVANTA_LOCAL_SERVER=h:1", "ZYLVANTA_SITE=s", "AWS_REGION=eu",
                                      "TF_VAR_project=p"}));
}

TEST(Workload, AccountNames) {
  for (const char* bad : {"", "-u", "-", "#0", "#1000", "no-such-account-zyl"}) {
    EXPECT_FALSE(workload::LookupAccount(bad)) << bad;
  }
  EXPECT_EQ(workload::LookupAccount("-x").error().text(), "Refused user name: -x");
  EXPECT_EQ(workload::LookupAccount("nobodyzyl").error().text(), "No such user: nobodyzyl");
  auto root = workload::LookupAccount("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->uid, 0u);
}

// A name planted in /tmp before the directory is made: a link is refused
// (and its target keeps its mode), so is a directory of a third account;
// the server's own directory is taken and opened up.
TEST(Workload, WorkDirRefusesPlantedEntries) {
  std::string base = "/tmp/zylwd_" + std::to_string(::getpid());
  std::string target = base + "_target";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0700);
  fs::create_directory_symlink(target, base + "_link");
  auto err = workload::MakeWorkDir(base + "_link", ::geteuid());
  EXPECT_EQ(err.text().rfind("Failed to change permission on directory: " + base + "_link error: ", 0), 0u)
      << err.text();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_FALSE(workload::MakeWorkDir(base + "_own/sub", ::geteuid()));
  ASSERT_EQ(::lstat((base + "_own/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);

  if (::geteuid() == 0) {
    fs::create_directory(base + "_other");
    ASSERT_EQ(::chown((base + "_other").c_str(), 65534, 65534), 0);
    EXPECT_TRUE(workload::MakeWorkDir(base + "_other", 12345));
    EXPECT_FALSE(workload::MakeWorkDir(base + "_other", 65534));  // the target account's own
  }
  for (auto s : {"_link", "_target", "_own", "_other"}) fs::remove_all(base + s);
}

TEST(Workload, InputFileIsPrivateAndNew) {
  workload::Account me{.name = "", .uid = ::geteuid(), .gid = ::getegid()};
  auto p = workload::WriteInputFile("data", me);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->rfind("/tmp/input_", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat(p->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 4);
  ::unlink(p->c_str());
}

// A run that cannot have a thread for the job's standard error is answered
// 503 before anything starts: a job is never launched only to be killed
// (under sudo, the kill would reach sudo and not the command). Whether a
// child was started shows in this process's account of its reaped
// children, to which each one adds its page faults.
TEST(Workload, RunWithoutAThreadStartsNothing) {
  auto childFaults = [] {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_minflt;
  };
  model::CloudJob cj;
  cj.Job.Command = {"/bin/true"};
  auto run = [&] {
    httpx::Recorder w;
    auto r = httpx::NewRequest("POST", "/run", zjson::Marshal(cj));
    workload::WorkloadRun(w, r);
    return w;
  };
  auto before = childFaults();
  {
    testsupport::NoThreads none;
    auto w = run();
    EXPECT_EQ(w.code(), 503) << w.body();
    EXPECT_NE(w.body().find("start thread"), std::string::npos) << w.body();
  }
  EXPECT_EQ(childFaults(), before) << "a job was started";
  // The same run with threads starts its child, and the account shows it.
  auto w = run();
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_GT(childFaults(), before);
}

}  // namespace
