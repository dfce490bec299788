// Snapshots through the whole chain: zylc's debug method Snapshot on the
// on-prem side sends the request through the hub to the module's embedded
// client, which runs it on the export with id 1000 (mount point /tree) of a
// real NFS daemon read through libnfs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "model/records.h"
#include "pkg/util/zjson/json.h"
#include "tests/support/net.h"
#include "tests/zylfs/chain.h"
#include "tests/zylfs/nfsclient.h"

namespace {
using namespace zylfstest;

class SnapshotChain : public ZylfsChain {
 protected:
  void SetUp() override {
    zylcDebugPort = std::to_string(testsupport::FreePort());
    ZylfsChain::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return testsupport::CanConnect(std::stoi(zylcDebugPort)); }, std::chrono::seconds(15))) << zylc->Log();
  }

  // The chain's export under the id of the first mount point, with the
  // host's metadata cache at its defaults (attributes and names are kept
  // for a while), so that what a snapshot refreshes must be dropped there.
  // cache: more items of the CACHE block.
  std::string Start(const std::string& cache = "") {
    WriteFile(dir + "/cache/meta/tree/zylvanta.mstat", "h");
    ganesha = std::make_unique<Ganesha>("CACHE { Cache_Dir = \"" + dir +
                                            "/cache\"; Upload_Enable = true; Zylfs_Timeout = 20; Local_UserId = 0; "
                                            "Local_GroupId = 0; " +
                                            cache +
                                            " }\n"
                                            "WS { Srv_Addr = \"127.0.0.1\"; WS_Port = " +
                                            std::to_string(hubPort) +
                                            "; WS_Pair = \"chain-pair\"; VPN = false; remote_repo_path = \"" + dir +
                                            "/onprem\"; logpath = \"" + dir +
                                            "/client.log\"; }\n"
                                            "ZYLFS { Settle_Ms = 0; Retry_Pause_Ms = 2000; Call_Tick_Ms = 5000; }\n"
                                            "EXPORT { Export_Id = 1000; Path = \"" +
                                            dir +
                                            "/cache/data/tree\"; Pseudo = \"/zyl\";\n"
                                            "  Access_Type = RW; Squash = No_Root_Squash; Protocols = 4;\n"
                                            "  FSAL { Name = ZYLFS; FSAL { Name = VFS; } } }\n",
                                        std::vector<std::string>{"SSL_CERT_FILE=" + pki.caFile});
    return ganesha->Start();
  }

  // Calls zylc's debug method with the request's texts (every query key
  // present, the unnamed ones empty).
  model::Stdio Snapshot(const std::vector<std::pair<std::string, std::string>>& fields) {
    static const char* keys[] = {
        "mount_paths",    "paths",          "upload_filter",  "download_filter", "upload_depth",     "download_depth",
        "sync_depth",     "hybrid_depth",   "upload_include", "upload_exclude",  "download_include", "download_exclude",
        "hybrid_include", "hybrid_exclude", "reset_log_tag",  "reset_appendlog", "stream_depth"};
    std::string url = "http://127.0.0.1:" + zylcDebugPort + "/debug/Snapshot?pair=chain-pair";
    for (const char* k : keys) {
      std::string v;
      for (const auto& [fk, fv] : fields)
        if (fk == k) v = fv;
      url += std::string("&") + k + "=" + v;
    }
    auto r = RunArgs({"/usr/bin/curl", "-sS", "--max-time", "60", url}, 70);
    EXPECT_EQ(r.status, 0) << r.err;
    model::Stdio s;
    EXPECT_FALSE(zjson::Unmarshal(r.out, s)) << r.out;
    return s;
  }

  std::string Cat(const std::string& entry) {
    auto r = RunTool("/usr/bin/nfs-cat", ganesha->Url("/zyl" + entry));
    EXPECT_EQ(r.status, 0) << r.err << Logs();
    return r.out;
  }
  std::string Ls(const std::string& entry) {
    auto r = RunTool("/usr/bin/nfs-ls", ganesha->Url("/zyl" + entry));
    EXPECT_EQ(r.status, 0) << r.err << Logs();
    return r.out;
  }
  bool Meta(const std::string& path) { return std::filesystem::exists(dir + "/cache/meta" + path); }
  std::string OnPrem(const std::string& entry) { return dir + "/onprem" + entry; }
  std::string Cached(const std::string& entry) { return dir + "/cache/data" + entry; }
  std::string Journal() {
    std::string out;
    if (!std::filesystem::exists(dir + "/cache/writeback")) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/cache/writeback"))
      out += ReadFile(e.path()) + "\n";
    return out;
  }
};

// Sets or clears the immutable attribute of an on-prem file: while it is
// set, not even root can replace the file, so an upload to it fails.
bool Immutable(const std::string& path, bool on) {
  return RunArgs({"/usr/bin/chattr", on ? "+i" : "-i", path}, 10).status == 0;
}

// A file changed on-prem after it was fetched is served from the cache
// until a snapshot of its path; the next read fetches the new content. A
// file new on-prem appears in its directory after a snapshot of the whole
// export.
TEST_F(SnapshotChain, ChangedFilesFetchAgain) {
  WriteFile(dir + "/onprem/tree/hello.txt", "version one\n");
  std::string err = Start();
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_EQ(Cat("/tree/hello.txt"), "version one\n");
  EXPECT_EQ(Ls("/tree").find("later.txt"), std::string::npos);

  WriteFile(dir + "/onprem/tree/hello.txt", "version two, a longer one\n");
  WriteFile(dir + "/onprem/tree/later.txt", "new on-prem\n");
  // The cache counts as current until a snapshot.
  EXPECT_EQ(Cat("/tree/hello.txt"), "version one\n");
  EXPECT_EQ(Ls("/tree").find("later.txt"), std::string::npos);

  auto s = Snapshot({{"mount_paths", "/tree"}, {"paths", "/tree/hello.txt"}});
  EXPECT_EQ(s.Stdout, "Snapshot: /tree/hello.txt snapshot updated ") << s.Stderr << Logs();
  EXPECT_EQ(s.Error, "Success");
  EXPECT_EQ(Cat("/tree/hello.txt"), "version two, a longer one\n") << Logs();

  s = Snapshot({{"mount_paths", "/tree"}});
  EXPECT_EQ(s.Stdout.rfind("Snapshot time set from ", 0), 0u) << s.Stdout << s.Stderr;
  EXPECT_EQ(s.Error, "Success");
  EXPECT_NE(Ls("/tree").find("later.txt"), std::string::npos) << Logs();
  EXPECT_EQ(Cat("/tree/later.txt"), "new on-prem\n");
}

// Markers of a cached directory are placed and removed as the request's
// depths say; requests the module cannot serve say why.
TEST_F(SnapshotChain, MarkersAndRefusals) {
  WriteFile(dir + "/onprem/tree/sub/deep/f.txt", "f\n");
  std::string err = Start();
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_NE(Ls("/tree/sub/deep").find("f.txt"), std::string::npos);
  ASSERT_TRUE(Meta("/tree/sub/deep"));

  const std::string sub = "/tree/sub/", deep = "/tree/sub/deep/";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> present, absent;  // meta paths afterwards
    std::string stdout_, stderr_;
  } cases[] = {
      {.name = "fetch marker in the tree",
       .fields = {{"paths", "/tree/sub"}, {"upload_depth", "2"}},
       .present = {sub + "zylvanta.mstat", deep + "zylvanta.mstat"}},
      {.name = "and gone again",
       .fields = {{"paths", "/tree/sub"}, {"upload_depth", "4"}},
       .present = {"/tree/zylvanta.mstat"},
       .absent = {sub + "zylvanta.mstat", deep + "zylvanta.mstat"}},
      {.name = "write-through marker in the directory only",
       .fields = {{"paths", "/tree/sub"}, {"stream_depth", "1"}},
       .present = {sub + "zylvanta.tstat"},
       .absent = {deep + "zylvanta.tstat"}},
      {.name = "the group of three in the tree",
       .fields = {{"paths", "/tree/sub"}, {"hybrid_depth", "2"}},
       .present = {sub + "zylvanta.mstat", sub + "zylvanta.dstat", sub + "zylvanta.sstat", deep + "zylvanta.dstat"}},
      {.name = "the group of three removed, write-through stays",
       .fields = {{"paths", "/tree/sub"}, {"hybrid_depth", "4"}},
       .present = {sub + "zylvanta.tstat"},
       .absent = {sub + "zylvanta.mstat", sub + "zylvanta.dstat", deep + "zylvanta.sstat"}},
      {.name = "a path whose parent is not cached",
       .fields = {{"paths", "/tree/none/x"}},
       .stdout_ = "Invalid path " + dir + "/cache/meta//tree/none\n "},
      {.name = "no export under the mount point's id",
       .fields = {{"mount_paths", "/other,/tree"}, {"paths", "/tree/sub"}},
       .stderr_ = "lookup_export failed for /tree/sub"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = c.fields;
    if (std::none_of(fields.begin(), fields.end(), [](auto& f) { return f.first == "mount_paths"; }))
      fields.emplace_back("mount_paths", "/tree");
    auto s = Snapshot(fields);
    EXPECT_EQ(s.Stdout, c.stdout_);
    EXPECT_EQ(s.Stderr, c.stderr_);
    // A request the module refused (its reason in stderr) is a failure.
    EXPECT_EQ(s.Error, c.stderr_.empty() ? "Success" : "Failed");
    for (const auto& p : c.present) EXPECT_TRUE(Meta(p)) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(Meta(p)) << p;
  }
  // The directory is served as before.
  EXPECT_EQ(Cat("/tree/sub/deep/f.txt"), "f\n");
}

// A file whose write-back failed waits in the journal; a snapshot of its
// path leaves the cached content alone (it is newer than the on-prem copy),
// and the journal writes it back once the on-prem side takes it.
TEST_F(SnapshotChain, JournaledFileIsLeftAlone) {
  std::filesystem::create_directories(OnPrem("/tree"));
  WriteFile(dir + "/cache/meta/tree/zylvanta.dstat", "");
  std::string err = Start("Download_Enable = true;");
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url("/zyl"), "journaled");
  ASSERT_EQ(c.error(), "") << Logs();

  const std::string local = "written here, not yet on-prem\n";
  bool locked = false;
  struct Unlock {
    std::string path;
    bool* locked;
    ~Unlock() {
      if (*locked) Immutable(path, false);
    }
  } unlock{OnPrem("/tree/j.txt"), &locked};
  std::string failed = c.CreateAndWrite("/tree/j.txt", local, 0644, [&] {
    // Meanwhile an on-prem program made its own file of that name, which
    // the upload cannot replace.
    WriteFile(OnPrem("/tree/j.txt"), "on-prem\n");
    locked = Immutable(OnPrem("/tree/j.txt"), true);
  });
  if (!locked) GTEST_SKIP() << "the file system does not keep the immutable attribute";
  ASSERT_EQ(failed, "") << Logs();
  ASSERT_EQ(Journal(), "/tree/j.txt\n") << Logs();

  auto s = Snapshot({{"mount_paths", "/tree"}, {"paths", "/tree/j.txt"}});
  EXPECT_NE(s.Stdout.find("skipped"), std::string::npos) << s.Stdout << s.Stderr << Logs();
  EXPECT_EQ(s.Error, "Success");
  EXPECT_EQ(ReadFile(Cached("/tree/j.txt")), local) << Logs();
  EXPECT_EQ(Cat("/tree/j.txt"), local) << Logs();
  EXPECT_EQ(Journal(), "/tree/j.txt\n");

  // The on-prem side takes files again: the next close that reaches it
  // sends what waits in the journal.
  ASSERT_TRUE(Immutable(OnPrem("/tree/j.txt"), false));
  locked = false;
  ASSERT_EQ(c.CreateAndWrite("/tree/k.txt", "k\n", 0644), "") << Logs();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(OnPrem("/tree/j.txt")) == local && Journal().empty(); }, std::chrono::seconds(60)))
      << "journal: " << Journal() << Logs();
}

// Markers that a snapshot places switch a directory's write path: under
// the write-through marker (stream_depth) the on-prem file grows while the
// client still holds it open; under the write-back marker (download_depth)
// the content arrives with the close.
TEST_F(SnapshotChain, MarkersSwitchTheWritePath) {
  std::filesystem::create_directories(OnPrem("/tree/through"));
  std::filesystem::create_directories(OnPrem("/tree/back"));
  std::string err = Start("Download_Enable = true;");
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_TRUE(Ls("/tree/through").empty());
  ASSERT_TRUE(Ls("/tree/back").empty());
  NfsClient c(ganesha->Url("/zyl"), "marked");
  ASSERT_EQ(c.error(), "") << Logs();

  struct Case {
    const char* name;
    std::string dirEntry, depthKey;
    bool beforeClose;  // the on-prem file has content while the file is open
  } cases[] = {
      {"write-through", "/tree/through", "stream_depth", true},
      {"write-back", "/tree/back", "download_depth", false},
  };
  const std::string body(200 << 10, 'w');
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto s = Snapshot({{"mount_paths", "/tree"}, {"paths", k.dirEntry}, {k.depthKey, "1"}});
    EXPECT_EQ(s.Stderr, "");
    ASSERT_EQ(s.Error, "Success");
    std::string entry = k.dirEntry + "/f.bin";
    std::uintmax_t seenOpen = 0;
    std::string failed = c.CreateAndWrite(entry, body, 0644, [&] {
      if (k.beforeClose) {
        WaitFor([&] {
          std::error_code ec;
          seenOpen = std::filesystem::file_size(OnPrem(entry), ec);
          return !ec && seenOpen > 0;
        }, std::chrono::seconds(30));
      } else {
        std::error_code ec;
        auto n = std::filesystem::file_size(OnPrem(entry), ec);
        seenOpen = ec ? 0 : n;
      }
    });
    ASSERT_EQ(failed, "") << Logs();
    if (k.beforeClose)
      EXPECT_GT(seenOpen, 0u) << Logs();
    else
      EXPECT_EQ(seenOpen, 0u) << Logs();
    EXPECT_TRUE(WaitFor([&] { return ReadFile(OnPrem(entry)) == body && Journal().empty(); }, std::chrono::seconds(60)))
        << "journal: " << Journal() << Logs();
  }
}

}  // namespace
