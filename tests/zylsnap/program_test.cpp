// The zylsnap program against a stand-in debug API (fakeapi.h) and local
// trees: what it copies, what it refuses, what it prints and how it ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>

#include "pkg/util/subproc/subproc.h"
#include "pkg/zylsnap/paths.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/sanitizer.h"
#include "tests/support/tls.h"
#include "tests/zylsnap/fakeapi.h"

namespace fs = std::filesystem;
namespace mode = zylrpc::mode;
using snaptest::FakeApi;
using snaptest::Rec;

namespace {

using testsupport::WriteFile;
using testsupport::ReadFile;

subproc::Output RunSnap(std::vector<std::string> args, std::vector<std::string> env = {}) {
  subproc::Options o;
  o.argv = {ZYLSNAP_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  env.push_back("PATH=/usr/bin:/bin");
  o.env = env;
  return subproc::Run(o);
}

struct stat Lstat(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// Every path below dir, relative to it, sorted.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The names in one directory, links not followed, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kRoot = "/c/acme-p/cache_dir";

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::MakeTempDir("zylsnap-dl-");
    out = dir + "/out";
    ::umask(022);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The client's own command line for a directory download of "proj".
  std::vector<std::string> ClientArgs(std::vector<std::string> filter, const std::string& onFail = "log",
                                      const std::string& quiet = "-q", const std::string& pair = "the-pair") {
    std::vector<std::string> a = filter;
    for (const std::string& s : {std::string("-r"), std::string("1"), std::string("-f"), onFail, std::string("-w"),
                                 std::string("16"), std::string("--url"), std::string("127.0.0.1"),
                                 std::string("--port"), api.port(), std::string("--pair"), pair, quiet})
      a.push_back(s);
    a.push_back("download:" + kRoot + ":/proj");
    a.push_back("download:" + out + ":/proj");
    return a;
  }

  // A cached tree: files with set-id and sticky bits, a link, a named pipe,
  // an entry still remote and a subdirectory.
  void Fixture() {
    api.SetMeta(kRoot + "/meta/proj",
                {Rec("f.txt.stat", 0640, 5, 1600000001), Rec("run.sh.stat", 0755 | mode::Setuid | mode::Setgid, 3, 1600000002),
                 Rec("shared.stat", 0777 | mode::Sticky, 2, 1600000003), Rec("ln.stat", mode::Symlink | 0777, 5, 1600000004),
                 Rec("pipe.stat", mode::NamedPipe | 0644, 0, 1600000005), Rec("remote.txt.stat", 0644, 9, 1600000006, 4),
                 Rec("sub.stat", mode::Dir | 0755, 0, 1600000007, 2, true)});
    api.SetMeta(kRoot + "/meta/proj/sub", {Rec("g.bin.stat", 0600, 1, 1600000008)});
    api.files[kRoot + "/data/proj/f.txt"] = "hello";
    api.files[kRoot + "/data/proj/run.sh"] = "#!x";
    api.files[kRoot + "/data/proj/shared"] = "sh";
    api.files[kRoot + "/data/proj/remote.txt"] = "not cached";
    api.files[kRoot + "/data/proj/sub/g.bin"] = "g";
    api.links[kRoot + "/data/proj/ln"] = "../elsewhere/f.txt";
  }

  int GetFileCount() {
    int n = 0;
    for (const auto& r : api.Requests()) n += r == "/debug/Get_file";
    return n;
  }

  std::string dir, out;
  FakeApi api;
};

}  // namespace

TEST_F(Download, CopiesFilesLinksAndModes) {
  Fixture();
  auto r = RunSnap(ClientArgs({}, "fatal", "-d"));
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(out + "/f.txt"), "hello");
  struct Want {
    std::string name;
    mode_t perm;
    std::int64_t mtime;
  } want[] = {{"f.txt", 0640, 1600000001},
              {"run.sh", 0755 | S_ISUID | S_ISGID, 1600000002},
              {"shared", 0777 | S_ISVTX, 1600000003}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    auto st = Lstat(out + "/" + w.name);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, w.perm);
    EXPECT_EQ(st.st_mtim.tv_sec, w.mtime);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  }
  EXPECT_EQ(fs::read_symlink(out + "/ln"), "../elsewhere/f.txt");
  EXPECT_EQ(Lstat(out + "/ln").st_mtim.tv_sec, 1600000004);
  EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/pipe")));
  EXPECT_FALSE(fs::exists(out + "/remote.txt"));
  EXPECT_FALSE(fs::exists(out + "/sub")) << "no --R: the subdirectory is not copied";
  EXPECT_NE(r.out.find("Wrote file " + kRoot + "/data/proj/f.txt\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("level=info msg=\"Starting \\n\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Finished successfully\nSuccess: "), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Avg speed: +[0-9]+ obj/sec; Avg listing speed: +[0-9]+ obj/sec; "
                                                  "Duration: +[0-9]+ sec\n")))
      << r.out;
  // Every listed object but the remote one; the pipe counts as stored.
  EXPECT_NE(r.out.find("Stored: Success: 5; Skipped: 0; Failed: 0; Total processed: 5\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Avg speed: 0 obj/sec;"), std::string::npos) << "no progress block when piped";

  // With --R the subdirectory comes too.
  auto rr = RunSnap(ClientArgs({"--R"}, "log"));
  EXPECT_EQ(rr.status.code, 0) << rr.out;
  EXPECT_EQ(ReadFile(out + "/sub/g.bin"), "g");
  EXPECT_EQ(Lstat(out + "/sub").st_mode & 07777, 0755u);
  EXPECT_EQ(rr.out.find("Wrote file"), std::string::npos) << "-q prints no line per file";
}

TEST_F(Download, SecondRunFetchesOnlyWhatDiffersAndEndsByOnFail) {
  Fixture();
  ASSERT_EQ(RunSnap(ClientArgs({"--R"})).status.code, 0);
  int fetched = GetFileCount();
  EXPECT_EQ(fetched, 4);
  // A local file changed after the cached entry is fetched again; a local
  // file older than the cached entry with the same size is left alone.
  struct timespec newer[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (out + "/f.txt").c_str(), newer, 0), 0);
  struct timespec older[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
  WriteFile(out + "/run.sh", "old");
  ASSERT_EQ(::utimensat(AT_FDCWD, (out + "/run.sh").c_str(), older, 0), 0);

  struct Case {
    std::string onFail;
    int status;
  } cases[] = {{"fatal", 2}, {"log", 0}, {"ignoremissing", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.onFail);
    int before = GetFileCount();
    auto r = RunSnap(ClientArgs({"--R"}, c.onFail));
    // The link exists already: that object fails, the run goes on.
    EXPECT_EQ(r.status.code, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find("Stored: Success: 5; Skipped: 0; Failed: 1; Total processed: 6\n"), std::string::npos)
        << r.out;
    if (c.onFail == "fatal") {
      EXPECT_EQ(GetFileCount() - before, 1) << "only f.txt is fetched again";
    } else {
      EXPECT_EQ(GetFileCount() - before, 0);
    }
  }
  EXPECT_EQ(ReadFile(out + "/f.txt"), "hello");
  EXPECT_EQ(ReadFile(out + "/run.sh"), "old");
}

TEST_F(Download, ListFileInsteadOfCopying) {
  Fixture();
  fs::create_directories(out);
  WriteFile(out + "/f.txt", "hello");
  struct timespec same[2] = {{0, UTIME_OMIT}, {1600000001, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (out + "/f.txt").c_str(), same, 0), 0);
  WriteFile(dir + "/list.txt", "old content that is longer than the new one\n");
  auto r = RunSnap(ClientArgs({"--R", "--list", dir + "/list.txt"}));
  ASSERT_EQ(r.status.code, 0) << r.out;
  auto lines = ReadFile(dir + "/list.txt");
  std::vector<std::string> got;
  std::stringstream ss(lines);
  for (std::string l; std::getline(ss, l);) got.push_back(l);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{out + "/ln", out + "/run.sh", out + "/shared", out + "/sub/g.bin"}));
  EXPECT_EQ(GetFileCount(), 0);
  EXPECT_EQ(Tree(out), (std::vector<std::string>{"f.txt"})) << "nothing made";
}

// Names from the listing that are no single path element, and links planted
// in the destination: nothing is written outside it or through a link.
TEST_F(Download, HostileNamesStayInside) {
  std::string victim = dir + "/victim";
  struct Case {
    std::string name;
    std::vector<zylrpc::ZylMetaInfo> top;
    std::map<std::string, std::vector<zylrpc::ZylMetaInfo>> sub;  // below meta/proj
    std::function<void()> plant;
  } cases[] = {
      {"climbing file name", {Rec("../escape.stat", 0644, 1, 1)}, {}, {}},
      {"name with a slash", {Rec("a/../../escape.stat", 0644, 1, 1)}, {}, {}},
      {"dot-dot", {Rec("...stat", 0644, 1, 1)}, {}, {}},
      {"dot", {Rec("..stat", 0644, 1, 1)}, {}, {}},
      {"empty", {Rec(".stat", 0644, 1, 1)}, {}, {}},
      {"no record suffix", {Rec("escape", 0644, 1, 1)}, {}, {}},
      {"NUL", {Rec(std::string("x\0/../../escape.stat", 20), 0644, 1, 1)}, {}, {}},
      {"climbing directory", {Rec("...stat", mode::Dir | 0755, 0, 1, 2, true)}, {{"/..", {Rec("escape.stat", 0644, 1, 1)}}}, {}},
      {"climbing link", {Rec("../escape.stat", mode::Symlink | 0777, 1, 1)}, {}, {}},
      {"directory planted as a link",
       {Rec("d.stat", mode::Dir | 0755, 0, 1, 2, true)},
       {{"/d", {Rec("escape.stat", 0644, 1, 1)}}},
       [&] {
         fs::create_directories(out);
         fs::create_directory_symlink(victim, out + "/d");
       }},
      {"file planted as a link",
       {Rec("escape.stat", 0644, 1, 1)},
       {},
       [&] {
         fs::create_directories(out);
         fs::create_symlink(victim + "/escape", out + "/escape");
       }},
      {"link over a planted link",
       {Rec("escape.stat", mode::Symlink | 0777, 1, 1)},
       {},
       [&] {
         fs::create_directories(out);
         fs::create_symlink(victim + "/escape", out + "/escape");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::remove_all(victim);
    fs::remove_all(dir + "/escape");
    fs::create_directories(victim);
    WriteFile(victim + "/escape", "precious");
    {
      std::lock_guard lk(api.mu);
      api.metadirs.clear();
      api.files.clear();
      api.links.clear();
    }
    api.SetMeta(kRoot + "/meta/proj", c.top);
    for (const auto& [rel, recs] : c.sub) api.SetMeta(zylsnap::CleanPath(kRoot + "/meta/proj" + rel), recs);
    // Every cached path the tool could ask for has content.
    for (std::string p : {"/escape", "/../escape", "/d/escape", "/x", "/..", "/."}) {
      api.files[zylsnap::CleanPath(kRoot + "/data/proj" + p)] = "E";
      api.files[zylsnap::CleanPath(kRoot + "/data" + p)] = "E";
      api.links[zylsnap::CleanPath(kRoot + "/data/proj" + p)] = "/etc/passwd";
    }
    if (c.plant) c.plant();
    auto r = RunSnap(ClientArgs({"--R"}, "log", "-d"));
    // Where every listed object was refused, nothing was stored: a failure.
    bool noneStored = r.out.find("Failed: nothing was stored\n") != std::string::npos;
    EXPECT_EQ(r.status.code, noneStored ? 1 : 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(victim + "/escape"), "precious") << r.out;
    EXPECT_EQ(Tree(victim), (std::vector<std::string>{"escape"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/escape"))) << r.out;
    for (const auto& q : api.RawQueries()) {
      auto pairs = httpx::ParseQuery(q);
      for (const auto& [k, v] : pairs) {
        // A path below the target, or one element below a directory the
        // copier opened and checked (named through its descriptor).
        if (k == "loc_dirname") {
          EXPECT_TRUE(zylsnap::Within(out, v) || std::regex_match(v, std::regex("/proc/[0-9]+/fd/[0-9]+/[^/]+")))
              << v;
        }
      }
    }
  }
  // A planted file link is replaced, never written through.
  EXPECT_TRUE(fs::is_symlink(out + "/escape")) << "a link is not replaced by a link";
}

// A transfer that breaks off midway leaves what was there before (or
// nothing) under the file's name, never a partial file, and counts as
// failed; the next run completes it and leaves no temporary behind.
TEST_F(Download, BrokenTransferLeavesNoPartialFile) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the local file's content before the run
  } cases[] = {{"replacing an older copy", "old"}, {"a new file", std::nullopt}, {"over a planted link", "@link"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::create_directories(out);
    std::string victim = dir + "/victim";
    WriteFile(victim, "precious");
    if (c.before == "@link") fs::create_symlink(victim, out + "/f.txt");
    else if (c.before) WriteFile(out + "/f.txt", *c.before);
    api.SetMeta(kRoot + "/meta/proj", {Rec("f.txt.stat", 0640, 12, 1600000001)});
    api.files[kRoot + "/data/proj/f.txt"] = "new contents";
    api.cut = {kRoot + "/data/proj/f.txt"};
    auto r = RunSnap(ClientArgs({}, "log", "-d"));
    // Nothing of what was listed could be stored: a failed copy, even under
    // "-f log".
    EXPECT_EQ(r.status.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("Finished successfully"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Stored: Success: 0; Skipped: 0; Failed: 1; Total processed: 1\n"), std::string::npos) << r.out;
    if (c.before == "@link") {
      EXPECT_TRUE(fs::is_symlink(out + "/f.txt"));
    } else if (c.before) {
      EXPECT_EQ(ReadFile(out + "/f.txt"), *c.before);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/f.txt")));
    }
    EXPECT_EQ(Names(out), c.before ? std::vector<std::string>{"f.txt"} : std::vector<std::string>{})
        << "no temporary left";
    EXPECT_EQ(ReadFile(victim), "precious");

    api.cut.clear();
    auto again = RunSnap(ClientArgs({}, "log", "-d"));
    EXPECT_EQ(again.status.code, 0) << again.out;
    EXPECT_NE(again.out.find("Stored: Success: 1; Skipped: 0; Failed: 0; Total processed: 1\n"), std::string::npos)
        << again.out;
    EXPECT_FALSE(fs::is_symlink(out + "/f.txt"));
    EXPECT_EQ(ReadFile(out + "/f.txt"), "new contents");
    EXPECT_EQ(Lstat(out + "/f.txt").st_mode & 07777, 0640u);
    EXPECT_EQ(Lstat(out + "/f.txt").st_mtim.tv_sec, 1600000001);
    EXPECT_EQ(Names(out), std::vector<std::string>{"f.txt"}) << "no temporary left";
    EXPECT_EQ(ReadFile(victim), "precious");
  }
}

// The copier hands the client a path through the directory it checked,
// whether it names the file itself (started by a client that replaces files
// whole) or a temporary of the copier's own (started on its own); the client
// opens the directory by the path it is given. A local writer who swaps a
// directory of the target for a link once the copier has looked must not
// have anything put where the link leads, and the file lands whole in the
// directory the copier checked.
TEST_F(Download, HandedNameLeadsToTheCheckedDirectory) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
  } cases[] = {{"started by a client that replaces files", {"ZYLVANTA_SNAP_CLIENT_REPLACES=1"}},
               {"started on its own", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    Fixture();
    std::string elsewhere = dir + "/elsewhere";
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    WriteFile(elsewhere + "/g.bin", "precious");
    {
      std::lock_guard lk(api.mu);
      api.beforeWrite = [&](const std::string& cached, const std::string&) {
        if (!cached.ends_with("/g.bin") || fs::is_symlink(out + "/sub")) return;
        fs::rename(out + "/sub", out + "/sub.moved");
        fs::create_symlink(elsewhere, out + "/sub");
      };
    }
    auto r = RunSnap(ClientArgs({"--R"}, "log"), c.env);
    EXPECT_EQ(r.status.code, 0) << r.out << r.err;
    EXPECT_EQ(ReadFile(elsewhere + "/g.bin"), "precious");
    EXPECT_EQ(Names(elsewhere), std::vector<std::string>{"g.bin"}) << "nothing put where the link leads";
    EXPECT_EQ(ReadFile(out + "/sub.moved/g.bin"), "g");
    EXPECT_EQ(Lstat(out + "/sub.moved/g.bin").st_mtim.tv_sec, 1600000008);
    EXPECT_EQ(Names(out + "/sub.moved"), std::vector<std::string>{"g.bin"}) << "no temporary left";
    // A file of a directory left alone lands in place.
    EXPECT_EQ(ReadFile(out + "/f.txt"), "hello");
    EXPECT_EQ(Lstat(out + "/f.txt").st_mode & 07777, 0640u);
  }
  std::lock_guard lk(api.mu);
  api.beforeWrite = nullptr;
}

// A client that answers "success" without having stored the file has not
// copied it: the object fails, the copier's own empty temporary never takes
// the file's name, and an older copy stays as it was.
TEST_F(Download, SuccessWithoutTheFileIsAFailure) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::optional<std::string> before;  // the local file's content before the run
  } cases[] = {{"on its own, a new file", {}, std::nullopt},
               {"on its own, over an older copy", {}, "old"},
               {"for a client that replaces files, a new file", {"ZYLVANTA_SNAP_CLIENT_REPLACES=1"}, std::nullopt},
               {"for a client that replaces files, over an older copy", {"ZYLVANTA_SNAP_CLIENT_REPLACES=1"}, "old"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::create_directories(out);
    if (c.before) WriteFile(out + "/f.txt", *c.before);
    api.SetMeta(kRoot + "/meta/proj", {Rec("f.txt.stat", 0640, 12, 1600000001)});
    api.files[kRoot + "/data/proj/f.txt"] = "new contents";
    api.unfilled = {kRoot + "/data/proj/f.txt"};
    auto r = RunSnap(ClientArgs({}, "log", "-d"), c.env);
    EXPECT_EQ(r.status.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("Finished successfully"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Stored: Success: 0; Skipped: 0; Failed: 1; Total processed: 1\n"), std::string::npos) << r.out;
    if (c.before) {
      EXPECT_EQ(ReadFile(out + "/f.txt"), *c.before);
    }
    EXPECT_EQ(Names(out), c.before ? std::vector<std::string>{"f.txt"} : std::vector<std::string>{})
        << "no temporary left";
  }
  api.unfilled.clear();
}

// An answer other than 200 is a failed request whatever its body says: a
// refused listing fails the copy, a refused fetch or link fails its object,
// and a copy that stored none of what it listed fails too.
TEST_F(Download, AnswersOtherThan200Fail) {
  struct Case {
    std::string path;
    std::string out;  // what the output holds
  } cases[] = {
      {"/debug/Get_metadir", "level=fatal msg=\"Listing Dir failed: listing " + kRoot + "/meta/proj: "},
      {"/debug/Get_file", "Stored: Success: 0; Skipped: 0; Failed: 1; Total processed: 1\n"},
      {"/debug/Get_link", "Stored: Success: 0; Skipped: 0; Failed: 1; Total processed: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(out);
    bool link = c.path == "/debug/Get_link";
    api.SetMeta(kRoot + "/meta/proj", {Rec("f.stat", link ? mode::Symlink | 0777 : 0644, 2, 1600000001)});
    api.files[kRoot + "/data/proj/f"] = "ok";
    api.links[kRoot + "/data/proj/f"] = "target";
    api.status = {{c.path, 500}};
    auto r = RunSnap(ClientArgs({}, "log", "-d"));
    EXPECT_EQ(r.status.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Finished successfully"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/f")));
    if (fs::exists(out)) {
      EXPECT_EQ(Tree(out), std::vector<std::string>{}) << "no temporary left";
    }
  }
  api.status.clear();
}

// A copy ends with a failure when it could not reach or read its source
// (nothing listening, a refused pairing string, an API that never answers
// within ZYLVANTA_SNAP_API_TIMEOUT), or when it listed objects and stored
// none; an empty source, or one with something stored, is a success.
TEST_F(Download, UnreachableSourceOrNothingStoredFails) {
  Fixture();
  int closed = testsupport::FreePort();
  FakeApi other("another-pair");
  other.SetMeta(kRoot + "/meta/proj", {Rec("f.txt.stat", 0644, 5, 1)});
  FakeApi stalled;
  stalled.SetMeta(kRoot + "/meta/proj", {Rec("f.txt.stat", 0644, 5, 1)});
  stalled.delay = std::chrono::milliseconds(4000);
  FakeApi empty;
  empty.SetMetaBody(kRoot + "/meta/proj", "null");
  struct Case {
    std::string name, port, onFail;
    int status;
    std::string out;
  } cases[] = {
      {"nothing listening", std::to_string(closed), "fatal", 1, "Listing Dir failed"},
      {"nothing listening, -f log", std::to_string(closed), "log", 1, "Listing Dir failed"},
      {"wrong pair", other.port(), "log", 1, "Listing Dir failed"},
      {"stalled API", stalled.port(), "log", 1, "Listing Dir failed"},
      {"empty source", empty.port(), "fatal", 0, "Finished successfully\nSuccess: 0; Skipped: 0; Failed: 0; Total processed: 0\n"},
      {"some stored", api.port(), "log", 0, "Finished successfully\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    auto args = ClientArgs({}, c.onFail);
    for (auto& a : args)
      if (a == api.port()) a = c.port;
    // The link cannot be made where a file already is: one failure among
    // successes.
    if (c.name == "some stored") WriteFile(out + "/ln", "in the way");
    auto r = RunSnap(args, {"ZYLVANTA_SNAP_API_TIMEOUT=1"});
    EXPECT_EQ(r.status.code, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    if (c.status != 0) {
      EXPECT_EQ(r.out.find("Finished successfully"), std::string::npos) << r.out;
    }
  }
}

TEST_F(Download, PairingStringIsEscaped) {
  const std::string pair = "a+b&c%d e";
  FakeApi strict(pair);
  strict.SetMeta(kRoot + "/meta/proj", {Rec("f.txt.stat", 0644, 2, 1)});
  strict.files[kRoot + "/data/proj/f.txt"] = "ok";
  auto r = RunSnap({"-q", "--url", "127.0.0.1", "--port", strict.port(), "--pair", pair, "download:" + kRoot + ":/proj",
                    "download:" + out + ":/proj"});
  ASSERT_EQ(r.status.code, 0) << r.out;
  EXPECT_EQ(ReadFile(out + "/f.txt"), "ok");
  auto q = strict.RawQueries();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q[0].rfind("pair=a%2Bb%26c%25d+e&mountpath=", 0), 0u) << q[0];
}

TEST_F(Download, RelativeSourceDirectoryAsTheClientPassesIt) {
  // The client hands its source directory on unchanged, usually without a
  // leading slash.
  Fixture();
  auto r = RunSnap({"--R", "-q", "--url", "127.0.0.1", "--port", api.port(), "--pair", "the-pair",
                    "download:" + kRoot + ":proj", "download:" + out + ":proj"});
  ASSERT_EQ(r.status.code, 0) << r.out;
  EXPECT_EQ(ReadFile(out + "/f.txt"), "hello");
  EXPECT_EQ(ReadFile(out + "/sub/g.bin"), "g");
}

TEST(Program, RefusedCommandLines) {
  std::string dir = testsupport::MakeTempDir("zylsnap-cl-");
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    int status;
    std::string out, err;  // expected standard output; a text standard error must hold
  } cases[] = {
      {"two-piece cache operand", {"download:/a", "dirlist:/x"}, {}, 1,
       "Incorrect format in Source/Target download:/a. It should be MOUNTPATH:DIR\n", ""},
      {"relative directory", {"dirlist:rel/dir", "dirlist:/x"}, {}, 1, "dirlist:rel/dir is not a fully qualified path\n", ""},
      {"empty directory", {"dirlist:", "dirlist:/x"}, {}, 1, "dirlist: is not a fully qualified path\n", ""},
      {"three pieces", {"dirlist:/a:/b", "dirlist:/x"}, {}, 1, "Incorrect Source dirlist:/a:/b\n", ""},
      {"no operands", {}, {}, 1, "Incorrect Source \n", ""},
      {"target of the wrong form", {"dirlist:/a", "dirlist:b"}, {}, 1, "dirlist:b is not a fully qualified path\n", ""},
      {"on-fail in another case", {"-f", "Log", "dirlist:/a", "dirlist:/b"}, {}, 255, "*error: --on-fail must be one of \"fatal, log\"\n", ""},
      {"no workers", {"-w", "0", "dirlist:/a", "dirlist:/b"}, {}, 255, "*error: --workers must be at least 1\n", ""},
      {"not a URL", {":/a", "dirlist:/b"}, {}, 1, "",
       "level=fatal msg=\"cli args parsing failed with error: parse \\\":/a\\\": missing protocol scheme\""},
      {"throttle not a number", {"dirlist:/a", "dirlist:/b"}, {"ZYLVANTA_FILES_INQUEUE=12x"}, 1, "",
       "msg=\"12x in ZYLVANTA_FILES_INQUEUE is not an integer\""},
      {"list file cannot be opened", {"--list", dir + "/none/l.txt", "download:/a:/b", "download:/c:/d"}, {}, 1,
       "Error: failed to open file " + dir + "/none/l.txt: open " + dir + "/none/l.txt: no such file or directory\n", ""},
      {"help", {"-h"}, {}, 0, "*display this help and exit", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunSnap(c.args, c.env);
    EXPECT_EQ(r.status.code, c.status) << r.out << r.err;
    if (!c.out.empty() && c.out[0] == '*') {
      EXPECT_EQ(r.out.rfind("Usage: zylsnap [--workers WORKERS]", 0), 0u) << r.out;
      EXPECT_NE(r.out.find(c.out.substr(1)), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  fs::remove_all(dir);
}

// The directory-tree source and target warm a tree: each regular file is
// opened exactly once, and links, pipes and directories not at all.
TEST(Program, DirlistOpensEachFileOnce) {
  std::string dir = testsupport::MakeTempDir("zylsnap-warm-");
  std::vector<std::string> files;
  for (const std::string& side : {std::string("/src"), std::string("/tgt")}) {
    std::string b = dir + side;
    for (int d = 0; d < 6; ++d)
      for (int e = 0; e < 3; ++e) {
        std::string sub = b + "/d" + std::to_string(d) + "/e" + std::to_string(e);
        fs::create_directories(sub);
        for (int f = 0; f < 7; ++f) {
          WriteFile(sub + "/f" + std::to_string(f) + ".dat", "x");
          if (side == "/src") files.push_back("d" + std::to_string(d) + "/e" + std::to_string(e) + "/f" + std::to_string(f) + ".dat");
        }
      }
    fs::create_directories(b + "/empty/inner");
    fs::create_symlink("d0/e0/f0.dat", b + "/link");
    fs::create_symlink("/etc/hostname", b + "/d1/outside");
    ASSERT_EQ(::mkfifo((b + "/d2/fifo").c_str(), 0644), 0);
    WriteFile(b + "/top.txt", "t");
    if (side == "/src") files.push_back("top.txt");
  }
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  std::vector<std::string> dirs{"."};
  for (auto it = fs::recursive_directory_iterator(dir + "/tgt"); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_directory() && !it->is_symlink()) dirs.push_back(fs::relative(it->path(), dir + "/tgt").string());
  std::map<int, std::string> watches;
  for (const auto& d : dirs) watches[::inotify_add_watch(in, (dir + "/tgt/" + d).c_str(), IN_OPEN)] = d;
  alignas(struct inotify_event) char buf[1 << 16];
  while (::read(in, buf, sizeof buf) > 0) {
  }

  auto r = RunSnap({"-w", "8", "dirlist:" + dir + "/src", "dirlist:" + dir + "/tgt"});
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;

  std::map<std::string, int> opened;
  int dirOpens = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      if (ev->mask & IN_ISDIR) ++dirOpens;
      else if (ev->len) {
        std::string base = watches[ev->wd] == "." ? "" : watches[ev->wd] + "/";
        ++opened[base + ev->name];
      }
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
  ::close(in);
  EXPECT_EQ(dirOpens, 0);
  std::map<std::string, int> want;
  for (const auto& f : files) want[f] = 1;
  EXPECT_EQ(opened, want);
  std::string counts = "Success: " + std::to_string(files.size()) + "; Skipped: 0; Failed: 0; Total processed: " +
                       std::to_string(files.size()) + "\n";
  EXPECT_NE(r.out.find("Stored: " + counts), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Finished successfully\nSuccess: "), std::string::npos) << r.out;
  fs::remove_all(dir);
}

// The timestamp filters over a local tree compare each file's own
// modification time (the listing looks it up only when a filter reads it);
// the other filters need no time at all.
TEST(Program, DirlistFiltersByModificationTime) {
  std::string dir = testsupport::MakeTempDir("zylsnap-mtime-");
  const std::vector<std::pair<std::string, time_t>> files{
      {"old.txt", 1000000000}, {"sub/old.dat", 1000000000}, {"new.txt", 2000000000}, {"sub/new.dat", 2000000000}};
  for (const std::string& side : {std::string("/src"), std::string("/tgt")}) {
    fs::create_directories(dir + side + "/sub");
    for (const auto& [name, t] : files) {
      WriteFile(dir + side + "/" + name, "x");
      struct timespec ts[2] = {{t, 0}, {t, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (dir + side + "/" + name).c_str(), ts, 0), 0);
    }
  }
  struct Case {
    std::vector<std::string> filter;
    int stored, skipped;
  };
  for (const auto& c : std::vector<Case>{{{}, 4, 0},
                                         {{"--ft", "1500000000"}, 2, 2},
                                         {{"--frt", "1500000000"}, 2, 2},
                                         {{"--ft", "1500000000", "--frt", "1800000000"}, 0, 4},
                                         {{"--ft", "0", "--frt=-1"}, 4, 0},
                                         {{"--fe", ".dat"}, 2, 2}}) {
    std::vector<std::string> args = c.filter;
    for (const auto& a : std::vector<std::string>{"-w", "4", "dirlist:" + dir + "/src", "dirlist:" + dir + "/tgt"})
      args.push_back(a);
    auto r = RunSnap(args);
    SCOPED_TRACE(r.out);
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_NE(r.out.find("Stored: Success: " + std::to_string(c.stored) + "; Skipped: " + std::to_string(c.skipped) +
                         "; Failed: 0; Total processed: 4\n"),
              std::string::npos);
  }
  fs::remove_all(dir);
}

// A directory of the warmed tree replaced by a link to elsewhere: the warm
// opens nothing through it, and what lies below the root still gets opened.
TEST(Program, DirlistTargetOpensNothingThroughALink) {
  std::string dir = testsupport::MakeTempDir("zylsnap-warmlink-");
  fs::create_directories(dir + "/src/d");
  WriteFile(dir + "/src/d/f.txt", "s");
  WriteFile(dir + "/src/top.txt", "s");
  fs::create_directories(dir + "/outside");
  WriteFile(dir + "/outside/f.txt", "o");
  fs::create_directories(dir + "/tgt");
  WriteFile(dir + "/tgt/top.txt", "t");
  fs::create_directory_symlink(dir + "/outside", dir + "/tgt/d");
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  int outsideWatch = ::inotify_add_watch(in, (dir + "/outside").c_str(), IN_OPEN);
  int tgtWatch = ::inotify_add_watch(in, (dir + "/tgt").c_str(), IN_OPEN);
  ASSERT_GE(outsideWatch, 0);
  ASSERT_GE(tgtWatch, 0);

  auto r = RunSnap({"-w", "2", "dirlist:" + dir + "/src", "dirlist:" + dir + "/tgt"});
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;

  std::vector<std::string> opened;
  alignas(struct inotify_event) char buf[1 << 16];
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      opened.push_back(std::string(ev->wd == outsideWatch ? "outside/" : "tgt/") + (ev->len ? ev->name : "."));
      p += sizeof(struct inotify_event) + ev->len;
    }
  }
  ::close(in);
  EXPECT_EQ(opened, std::vector<std::string>{"tgt/top.txt"});
  fs::remove_all(dir);
}

// A worker count beyond the threads the system lets the process start (here
// its address space is too small for their stacks) runs the copy with the
// workers and listers it could start, and says so.
TEST(Program, MoreWorkersThanThreadsAllowed) {
  if (testsupport::kSanitized) GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
  std::string dir = testsupport::MakeTempDir("zylsnap-thr-");
  for (const std::string& side : {std::string("/src"), std::string("/tgt")}) {
    fs::create_directories(dir + side + "/a/b");
    WriteFile(dir + side + "/top.txt", "t");
    WriteFile(dir + side + "/a/b/deep.txt", "d");
  }
  subproc::Options o;
  o.argv = {"/bin/sh", "-c", std::string("ulimit -v 1000000 && exec '") + ZYLSNAP_BIN +
                                 "' -w 1000000 'dirlist:" + dir + "/src' 'dirlist:" + dir + "/tgt'"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto r = subproc::Run(o);
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("msg=\"Started [0-9]+ of 1000000 workers: "))) << r.out;
  EXPECT_NE(r.out.find("Stored: Success: 2; Skipped: 0; Failed: 0; Total processed: 2\n"), std::string::npos) << r.out;
  fs::remove_all(dir);
}

// The progress block is drawn on a terminal only: under script(1) with a
// listing slowed past two seconds it appears, piped it does not.
TEST_F(Download, ProgressOnATerminalOnly) {
  Fixture();
  api.delay = std::chrono::milliseconds(2500);
  std::string cmd = ZYLSNAP_BIN;
  for (const auto& a : ClientArgs({}, "log", "-q")) cmd += " '" + a + "'";
  subproc::Options o;
  o.argv = {"/usr/bin/script", "-qec", cmd, "/dev/null"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TERM=dumb"};
  auto tty = subproc::Run(o);
  ASSERT_EQ(tty.status.code, 0) << tty.out;
  std::regex block("Success: [0-9]+; Skipped: [0-9]+; Failed: [0-9]+; Total processed: [0-9]+\r?\n"
                   "Avg speed: [0-9]+ obj/sec; Avg listing speed: [0-9]+ obj/sec\r?\n");
  EXPECT_TRUE(std::regex_search(tty.out, block)) << tty.out;
  fs::remove_all(out);
  auto piped = RunSnap(ClientArgs({}, "log", "-q"));
  ASSERT_EQ(piped.status.code, 0) << piped.out;
  EXPECT_FALSE(std::regex_search(piped.out, block)) << piped.out;
}

// With room for more objects in the queue than the throttle allows, the
// lister waits and says so.
TEST_F(Download, ThrottleLine) {
  std::vector<zylrpc::ZylMetaInfo> recs;
  for (int i = 0; i < 8; ++i) {
    recs.push_back(Rec("f" + std::to_string(i) + ".stat", 0644, 1, 1));
    api.files[kRoot + "/data/proj/f" + std::to_string(i)] = "x";
  }
  api.SetMeta(kRoot + "/meta/proj", recs);
  api.delay = std::chrono::milliseconds(300);
  auto a = ClientArgs({});
  a[5] = "1";  // one worker: a queue of four
  auto r = RunSnap(a, {"ZYLVANTA_FILES_INQUEUE=1"});
  ASSERT_EQ(r.status.code, 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Wait\\.\\.[2-4] jobs in queue\\.\n"))) << r.out;
  EXPECT_NE(r.out.find("Stored: Success: 8;"), std::string::npos) << r.out;
}
