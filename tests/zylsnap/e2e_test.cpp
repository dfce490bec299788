// A directory download end to end: the real zyld (data role), zylc started
// through a link next to the real zylsnap, and a cloud-side client in this
// process that serves a fixture cache tree. The download is asked of zylc's
// debug API, which starts zylsnap with its own command line; zylsnap reads
// the cache back through the same debug API.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/clib/client.h"
#include "pkg/httpx/http.h"
#include "pkg/util/subproc/subproc.h"
#include "tests/client/harness.h"
#include "tests/client/procs.h"
#include "tests/support/files.h"
#include "tests/support/tls.h"

using namespace clienttest;
namespace fs = std::filesystem;

namespace {

using testsupport::WriteFile;
using testsupport::ReadFile;

// A 184-byte cache record whose header names the content's location.
void WriteRecord(const std::string& path, std::uint32_t location) {
  std::string rec(184, '\0');
  zylrpc::ZylHeader h;
  h.CurrentLocation = location;
  h.SyncTime = 1700000000;
  h.Encode(reinterpret_cast<unsigned char*>(rec.data()));
  WriteFile(path, rec);
}

void SetMtime(const std::string& path, std::int64_t sec, long nsec = 0) {
  struct timespec ts[2] = {{sec, 0}, {sec, nsec}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

struct stat Lstat(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

class DirectoryDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    dir = testsupport::MakeTempDir("zylsnap-e2e-");
    pki = MakeZyldPki(dir);
    MakeZylcDir(dir, pki.caFile);
    MakeCache();
    // zylc is started as <dir>/launch -> <dir>/bin/zylc (a copy of the
    // program), and finds zylsnap beside itself in <dir>/bin.
    fs::create_directories(dir + "/bin");
    fs::copy_file(ZYLC_BIN, dir + "/bin/zylc");
    fs::create_symlink(ZYLSNAP_BIN, dir + "/bin/zylsnap");
    fs::create_symlink(dir + "/bin/zylc", dir + "/launch");

    server = testsupport::StartDataZyld(ZYLD_BIN, dir, Env());
    ASSERT_TRUE(server->serving()) << server->Log();
    port = server->port();
    dport = testsupport::FreePort();
    zylc = std::make_unique<Child>(
        std::vector<std::string>{dir + "/launch", "--url", "127.0.0.1", "--port", std::to_string(port), "--pair",
                                 "the-pair", "--VPN", "--debugport", std::to_string(dport)},
        dir + "/zylc", Env(), dir + "/zylc.log");
    ASSERT_TRUE(WaitFor([&] { return zylc->Count("Connection is Ready") >= 1; })) << zylc->Log();
    ASSERT_TRUE(WaitFor([&] { return testsupport::CanConnect(dport); })) << zylc->Log();
    auto conf = command::NewClientConfig("127.0.0.1", std::to_string(port), "", "0", false, "", false, "the-pair", 10,
                                         false);
    conf->Server.Cert = pki.caFile;
    cloud = std::make_unique<LoopClient>(conf, clib::Options{.tick = std::chrono::milliseconds(200)});
    cloud->Start();
    ASSERT_TRUE(WaitFor([&] { return cloud->client->State() == "ready"; }));
  }
  void TearDown() override {
    cloud.reset();
    zylc.reset();
    server.reset();
    fs::remove_all(dir);
  }
  static std::vector<std::string> Env() { return {"PATH=/usr/bin:/bin", "HOME=/nonexistent"}; }

  // The project's cache: regular files with set-id and sticky bits, a link,
  // a named pipe, an entry whose content is still on the on-prem side, a
  // subdirectory and one the filter leaves out.
  void MakeCache() {
    root = dir + "/cache/acme-proj/cache_dir";
    std::string d = root + "/data/proj", m = root + "/meta/proj";
    for (const std::string& s : {std::string(""), std::string("/sub"), std::string("/skip")}) {
      fs::create_directories(d + s);
      fs::create_directories(m + s);
    }
    content = std::string(3 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 997);
    struct File {
      std::string rel, data;
      mode_t perm;
      std::int64_t mtime;
    } files[] = {{"/f.txt", content, 0640, 1600000001},
                 {"/s.bin", "setid", 0755 | S_ISUID | S_ISGID, 1600000002},
                 {"/shared", "sticky", 0777 | S_ISVTX, 1600000003},
                 {"/sub/g.bin", "g", 0600, 1600000004},
                 {"/skip/h.txt", "h", 0644, 1600000005},
                 {"/remote.txt", "", 0644, 1600000006}};
    for (const auto& f : files) {
      WriteFile(d + f.rel, f.data);
      ::chmod((d + f.rel).c_str(), f.perm);
      SetMtime(d + f.rel, f.mtime, 250000000);
      WriteRecord(m + f.rel + ".stat", f.rel == "/remote.txt" ? 4 : 2);
    }
    fs::create_symlink("sub/g.bin", d + "/ln");
    SetMtime(d + "/ln", 1600000321, 500);
    WriteRecord(m + "/ln.stat", 2);
    ::mkfifo((d + "/fifo").c_str(), 0644);
    WriteRecord(m + "/fifo.stat", 2);
    WriteRecord(m + "/sub.stat", 2);
    WriteRecord(m + "/skip.stat", 2);
  }

  std::string Curl(const std::string& pathAndQuery) {
    subproc::Options o;
    o.argv = {"/usr/bin/curl", "-s", "-g", "--max-time", "240", "http://127.0.0.1:" + std::to_string(dport) + pathAndQuery};
    o.env = Env();
    return subproc::Run(o).out;
  }
  std::string Q(const std::string& s) { return httpx::QueryEscape(s); }

  std::string dir, root, content;
  testsupport::TestPki pki;
  int port = 0, dport = 0;
  std::unique_ptr<Zyld> server;
  std::unique_ptr<Child> zylc;
  std::unique_ptr<LoopClient> cloud;
};

}  // namespace

TEST_F(DirectoryDownload, ThroughTheClientsDebugApi) {
  // The client's own command line: filter pieces first, the source
  // directory as given (no leading slash), the destination's parent as the
  // target root.
  auto body = Curl("/debug/Download_dir?pair=the-pair&cachedir=" + Q(dir + "/cache") +
                   "&customer=acme&name=proj&src=proj&dst=" + Q(dir + "/tgt/out") + "&filter=" + Q("--R^--frp^skip") +
                   "&url=127.0.0.1&port=" + std::to_string(dport) + "&debug=0&remote_repo_path=" + Q(dir + "/repo"));
  std::string answer;
  ASSERT_FALSE(zjson::Unmarshal(body, answer)) << body << zylc->Log();
  EXPECT_NE(answer.find("Finished successfully\nSuccess: "), std::string::npos) << answer;
  EXPECT_NE(answer.find("Stored: Success: 6; Skipped: 1; Failed: 0; Total processed: 7\n"), std::string::npos)
      << answer << zylc->Log();

  std::string src = root + "/data/proj", tgt = dir + "/tgt";
  for (const std::string& rel : {std::string("/f.txt"), std::string("/s.bin"), std::string("/shared"),
                                 std::string("/sub/g.bin")}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(ReadFile(tgt + rel), ReadFile(src + rel));
    auto want = Lstat(src + rel), got = Lstat(tgt + rel);
    EXPECT_TRUE(S_ISREG(got.st_mode));
    EXPECT_EQ(got.st_size, want.st_size);
    EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777);
    EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
    EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
  }
  EXPECT_EQ(fs::read_symlink(tgt + "/ln"), "sub/g.bin");
  EXPECT_EQ(Lstat(tgt + "/ln").st_mtim.tv_sec, 1600000321);
  EXPECT_EQ(Lstat(tgt + "/ln").st_mtim.tv_nsec, 500);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tgt + "/fifo")));
  EXPECT_FALSE(fs::exists(tgt + "/remote.txt"));
  EXPECT_FALSE(fs::exists(tgt + "/skip"));
}

// A copy that stores nothing of what it listed (its target root lies under a
// regular file) ends in failure, and the client's answer says so.
TEST_F(DirectoryDownload, AFailedCopyIsAnsweredAsFailed) {
  WriteFile(dir + "/tgt", "a file where the target root would be");
  auto body = Curl("/debug/Download_dir?pair=the-pair&cachedir=" + Q(dir + "/cache") +
                   "&customer=acme&name=proj&src=proj&dst=" + Q(dir + "/tgt/out") + "&filter=" +
                   "&url=127.0.0.1&port=" + std::to_string(dport) + "&debug=0&remote_repo_path=" + Q(dir + "/repo"));
  std::string answer;
  ASSERT_FALSE(zjson::Unmarshal(body, answer)) << body << zylc->Log();
  EXPECT_EQ(answer.rfind("cmd.Run() failed: ", 0), 0u) << answer;
  EXPECT_EQ(answer.find("Finished successfully"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Failed: nothing was stored"), std::string::npos) << answer;
  EXPECT_EQ(ReadFile(dir + "/tgt"), "a file where the target root would be");
}

// Started by the client, the copier hands a missing or regular destination
// to Get_file under its own name (the client replaces it whole) and keeps
// its own temporary for anything else in the way: an older copy is
// replaced, a link in the way is replaced and never written through, a
// directory in the way fails its file and stays, and no temporary of
// either program is left behind.
TEST_F(DirectoryDownload, WholeFilesWhateverIsInTheWay) {
  std::string tgt = dir + "/tgt", victim = dir + "/victim";
  fs::create_directories(tgt + "/shared");
  WriteFile(victim, "precious");
  WriteFile(tgt + "/f.txt", "an older copy");
  SetMtime(tgt + "/f.txt", 1500000000);
  fs::create_symlink(victim, tgt + "/s.bin");
  auto body = Curl("/debug/Download_dir?pair=the-pair&cachedir=" + Q(dir + "/cache") +
                   "&customer=acme&name=proj&src=proj&dst=" + Q(tgt + "/out") + "&filter=" + Q("--R^--frp^skip") +
                   "&url=127.0.0.1&port=" + std::to_string(dport) + "&debug=0&remote_repo_path=" + Q(dir + "/repo"));
  std::string answer;
  ASSERT_FALSE(zjson::Unmarshal(body, answer)) << body << zylc->Log();
  EXPECT_NE(answer.find("Finished successfully\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Stored: Success: 5; Skipped: 1; Failed: 1; Total processed: 7\n"), std::string::npos)
      << answer << zylc->Log();
  std::string src = root + "/data/proj";
  for (const std::string& rel : {std::string("/f.txt"), std::string("/s.bin"), std::string("/sub/g.bin")}) {
    SCOPED_TRACE(rel);
    auto got = Lstat(tgt + rel), want = Lstat(src + rel);
    EXPECT_TRUE(S_ISREG(got.st_mode));
    EXPECT_EQ(ReadFile(tgt + rel), ReadFile(src + rel));
    EXPECT_EQ(got.st_mode & 07777, want.st_mode & 07777);
    EXPECT_EQ(got.st_mtim.tv_sec, want.st_mtim.tv_sec);
    EXPECT_EQ(got.st_mtim.tv_nsec, want.st_mtim.tv_nsec);
  }
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_TRUE(fs::is_directory(tgt + "/shared"));
  for (auto it = fs::recursive_directory_iterator(tgt); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().filename().string();
    EXPECT_FALSE(name.starts_with(".zylc.") || name.starts_with(".zylsnap.")) << it->path();
  }
}
