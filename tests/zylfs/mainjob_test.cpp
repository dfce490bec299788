// The main job as a newcomer runs it (scripts/run.sh, on this tree's build)
// and the three steps the README shows, through libnfs's command-line tools
// and curl: a read, a write that reaches the served directory, and a refresh
// after a change on the on-prem side, of one entry and of the whole export.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/subproc/subproc.h"
#include "tests/support/child.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/peers.h"
#include "tests/support/sanitizer.h"
#include "tests/zylfs/nfsclient.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

class MainJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::kSanitized)
      GTEST_SKIP() << "a sanitizer build of the module cannot be loaded into the stock NFS daemon";
    if (::geteuid() != 0) GTEST_SKIP() << "the NFS daemon needs root";
    if (std::string(ZYLFS_MODULE).empty()) GTEST_SKIP() << "the NFS module is not built here";
    for (const char* tool : {"/usr/bin/ganesha.nfsd", "/usr/bin/nfs-ls", "/usr/bin/nfs-cp", "/usr/bin/nfs-cat"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
    serve = tmp + "/onprem/tree";
    WriteFile(serve + "/hello.txt", "hello from the on-prem side\n");
    WriteFile(serve + "/docs/notes.txt", "notes\n");
    // The served tree belongs to a user other than root, as a user's
    // directory does: the job then acts as that user.
    ::chmod(tmp.path().c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(tmp + "/onprem"))
      ASSERT_EQ(::lchown(e.path().c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chown((tmp + "/onprem").c_str(), kOwner, kOwner), 0);
    debugPort = testsupport::FreePort();
    std::vector<std::string> env = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/root"),
        "ZYL_NO_BUILD=1",
        "ZYL_BUILD_DIR=" + std::string(BUILD_DIR),
        "ZYL_LOCAL_DIR=" + tmp.path() + "/local",
        "ZYL_PORT=" + std::to_string(testsupport::FreePort()),
        "ZYL_DEBUG_PORT=" + std::to_string(debugPort),
        "ZYL_NFS_PORT=" + std::to_string(testsupport::FreePort()),
    };
    // The job stops everything it started on SIGTERM; whatever is left of
    // its group goes with SIGKILL.
    job = std::make_unique<testsupport::Child>(
        testsupport::ChildOptions{.argv = {std::string(SOURCE_DIR) + "/scripts/run.sh", serve},
                                  .env = env,
                                  .out = tmp + "/run.log",
                                  .append = false,
                                  .stopSignal = SIGTERM,
                                  .stopBound = std::chrono::seconds(20),
                                  .newSession = true});
    ASSERT_TRUE(testsupport::WaitFor([&] { return Url() != "" || !job->Running(); }, std::chrono::seconds(120)))
        << Log();
    ASSERT_NE(Url(), "") << Log();
  }
  void TearDown() override { job.reset(); }

  std::string Log() { return ReadFile(tmp + "/run.log"); }
  // The one nfs:// line the job prints once the export serves.
  std::string Url() {
    std::string log = Log();
    auto b = log.find("nfs://");
    if (b == std::string::npos) return "";
    auto e = log.find('\n', b);
    if (e == std::string::npos) return "";
    return log.substr(b, e - b);
  }
  // The URL of an entry below the served directory.
  std::string At(const std::string& rel) {
    std::string u = Url();
    auto q = u.find('?');
    return u.substr(0, q) + "/" + rel + u.substr(q);
  }
  subproc::Output Run(std::vector<std::string> argv) {
    subproc::Options o;
    o.argv = std::move(argv);
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    return subproc::Run(o);
  }
  // zylc's debug method Snapshot with the README's query, for the given
  // paths (empty: the whole export).
  std::string Refresh(const std::string& paths) {
    std::string q = "mount_paths=/tree&upload_filter=&download_filter=&upload_depth=&download_depth=&sync_depth="
                    "&hybrid_depth=&upload_include=&upload_exclude=&download_include=&download_exclude="
                    "&hybrid_include=&hybrid_exclude=&reset_log_tag=&reset_appendlog=&stream_depth=";
    subproc::Options o;
    o.argv = {"curl", "-sG", "--max-time", "60", "--data-urlencode", "pair@-",
              "http://127.0.0.1:" + std::to_string(debugPort) + "/debug/Snapshot?" + q + "&paths=" + paths};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    o.input = ReadFile(tmp + "/local/pair");
    return subproc::Run(o).out;
  }

  static constexpr uid_t kOwner = 4242;
  testsupport::TempDir tmp{"zyl-mainjob-"};
  std::string serve;
  int debugPort = 0;
  std::unique_ptr<testsupport::Child> job;
};

TEST_F(MainJob, ReadWriteRefresh) {
  // Read: the served directory's entries, owned by its owner as the export
  // gives cached entries, never by nobody.
  auto ls = Run({"nfs-ls", Url()});
  ASSERT_TRUE(ls.status.ok()) << ls.out << ls.err;
  EXPECT_NE(ls.out.find("hello.txt"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("docs"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("65534"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(" 4242  4242 "), std::string::npos) << ls.out;
  EXPECT_EQ(Run({"nfs-cat", At("hello.txt")}).out, "hello from the on-prem side\n");

  // Write: a file copied into the export is in the served directory, byte
  // for byte, once the copy ends.
  std::string body = testsupport::RandomBytes(3000, 7);
  WriteFile(tmp + "/x.bin", body);
  auto cp = Run({"nfs-cp", tmp + "/x.bin", At("x.bin")});
  ASSERT_TRUE(cp.status.ok()) << cp.out << cp.err;
  EXPECT_EQ(ReadFile(serve + "/x.bin"), body);
  struct stat st {};
  ASSERT_EQ(::stat((serve + "/x.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner) << "written back as the served directory's owner";

  // A directory made through the export, and a file in it, reach the
  // served directory too (the directory inherits the write-back marker).
  {
    std::string u = Url();
    zylfstest::NfsClient nfs(u.substr(0, u.find("/tree?")) + u.substr(u.find('?')), "mainjob");
    ASSERT_EQ(nfs.error(), "");
    ASSERT_EQ(nfs_mkdir(nfs.Context(), "/tree/made"), 0) << nfs.LastError();
    ASSERT_EQ(nfs.CreateAndWrite("/tree/made/in.txt", "made here\n", 0644), "");
  }
  EXPECT_TRUE(fs::is_directory(serve + "/made"));
  EXPECT_EQ(ReadFile(serve + "/made/in.txt"), "made here\n");

  // Refresh one entry after an on-prem change.
  WriteFile(serve + "/hello.txt", "changed on-prem, and longer than before\n");
  std::string r = Refresh("/tree/hello.txt");
  EXPECT_NE(r.find(R"("error":"Success")"), std::string::npos) << r;
  EXPECT_EQ(Run({"nfs-cat", At("hello.txt")}).out, "changed on-prem, and longer than before\n");

  // Refresh the whole export: a new on-prem file is listed.
  WriteFile(serve + "/new.txt", "new\n");
  r = Refresh("");
  EXPECT_NE(r.find(R"("error":"Success")"), std::string::npos) << r;
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return Run({"nfs-ls", Url()}).out.find("new.txt") != std::string::npos; }, std::chrono::seconds(10)))
      << Run({"nfs-ls", Url()}).out;
  EXPECT_EQ(Run({"nfs-cat", At("new.txt")}).out, "new\n");
}

}  // namespace
