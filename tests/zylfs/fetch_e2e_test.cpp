// The read path end to end, without the NFS server: the real zyld (data
// role, TLS with a test CA), the real zylc serving a temporary tree, and the
// cache layer in this process with its transport bridge and embedded client
// (trusting the test CA through SSL_CERT_FILE, as the host's default trust).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "fsal/cache/context.h"
#include "fsal/cache/fetch.h"
#include "fsal/cache/listing.h"
#include "fsal/cache/lookup.h"
#include "fsal/cache/store.h"
#include "fsal/zylws/bridge.h"
#include "pkg/fsrpc/fsrpc.h"
#include "tests/client/harness.h"
#include "tests/client/procs.h"
#include "tests/support/files.h"
#include "tests/support/tls.h"

using namespace clienttest;
namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

class FetchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::MakeTempDir("zylfs-e2e-");
    pki = MakeZyldPki(dir);
    MakeZylcDir(dir, pki.caFile);
    // The on-prem tree: the export's directory "proj" below the remote root.
    fs::create_directories(dir + "/onprem/proj");
    // Present before the export is opened: its first listing finds them.
    WriteFile(dir + "/onprem/proj/listed.txt", "12345");
    fs::create_directories(dir + "/onprem/proj/sub");
    fs::create_directories(dir + "/onprem/proj/zylvanta.astat");  // a directory named like a marker
    WriteFile(dir + "/onprem/proj/" + std::string(251, 'n'), "long");
    fs::create_symlink("listed.txt", dir + "/onprem/proj/link");
    server = testsupport::StartDataZyld(ZYLD_BIN, dir, Env(dir));
    ASSERT_TRUE(server->serving()) << server->Log();
    port = server->port();
    zylc = std::make_unique<Child>(
        std::vector<std::string>{ZYLC_BIN, "--url", "127.0.0.1", "--port", std::to_string(port), "--pair",
                                 "the-pair", "--VPN", "--debugport", "0"},
        dir + "/zylc", Env(dir + "/zylc"), dir + "/zylc.log");
    ASSERT_TRUE(WaitFor([&] { return zylc->Count("Connection is Ready") >= 1; })) << zylc->Log();

    // The module's side, as the first export creation sets it up.
    ::setenv("SSL_CERT_FILE", pki.caFile.c_str(), 1);
    fsrpc::Timing t;
    t.retryInterval = std::chrono::seconds(1);
    t.readyWait = std::chrono::seconds(30);
    t.settle = std::chrono::milliseconds(0);
    t.callTick = std::chrono::milliseconds(500);
    t.loopTick = std::chrono::milliseconds(200);
    fsrpc::SetTiming(t);
    zylfs_ws_params ws;
    zylfs_ws_params_defaults(&ws);
    std::string addr = "127.0.0.1", pair = "the-pair", root = dir + "/onprem";
    ws.Srv_Addr = addr.data();
    ws.WS_Port = static_cast<std::uint16_t>(port);
    ws.WS_Pair = pair.data();
    ws.remote_repo_path = root.data();
    ASSERT_EQ(zylws::ws_init_config(&ws, 0), 0);
    zylws::ws_set_timeout(900);

    cache::Params p;
    p.Cache_Dir = dir + "/cache";
    p.Upload_Enable = true;
    ex = cache::NewExport(p);
    ASSERT_EQ(cache::InitCache(*ex), 0);
    cache::RegisterListing();
    ASSERT_EQ(zylws::ws_init_ops(ex->ops), 0);
    cache::EnableListing(*ex);
    ASSERT_EQ(fsrpc::MainClient()->State(), "ready");
    // The export's root; its entries are fetched when looked up.
    ASSERT_EQ(cache::LookupExportRoot(*ex, (ex->dataRoot + "/proj").c_str()), 0);
    ASSERT_TRUE(fs::is_directory(ex->dataRoot + "/proj"));
    WriteFile(ex->metaRoot + "/proj/zylvanta.mstat", "h");
  }
  void TearDown() override {
    fsrpc::StopForTest();
    zylws::ResetForTest();
    zylc.reset();
    server.reset();
    fs::remove_all(dir);
  }
  static std::vector<std::string> Env(const std::string& home) { return {"PATH=/usr/bin:/bin", "HOME=" + home}; }
  std::string Data(const std::string& entry) { return ex->dataRoot + entry; }

  std::string dir;
  testsupport::TestPki pki;
  int port = 0;
  std::unique_ptr<Zyld> server;
  std::unique_ptr<Child> zylc;
  std::unique_ptr<cache::Export> ex;
};

}  // namespace

TEST_F(FetchE2E, OpenFetchesTheOnPremFile) {
  std::string content = testsupport::RandomBytes(3 << 20, 19);
  WriteFile(dir + "/onprem/proj/big.bin", content);
  ::chmod((dir + "/onprem/proj/big.bin").c_str(), 0640);

  ASSERT_EQ(cache::LookupName(*ex, Data("/proj").c_str(), "big.bin"), 0);
  ASSERT_EQ(fs::file_size(Data("/proj/big.bin")), content.size());  // a placeholder so far
  cache::CacheStatRecord r;
  ASSERT_TRUE(cache::ReadMetafile(*ex, "/proj/big.bin", r));
  EXPECT_EQ(r.CurrentLocation, cache::REMOTE);

  // The open returns once the transfer is under way; a read waits for its
  // bytes, and for the end of the fetch.
  ASSERT_EQ(cache::EnsureCached(*ex, Data("/proj/big.bin").c_str(), false, nullptr), 0);
  ASSERT_EQ(cache::WaitFetched(*ex, "/proj/big.bin", 1 << 20), 0);
  EXPECT_TRUE(ReadFile(Data("/proj/big.bin")).substr(0, 1 << 20) == content.substr(0, 1 << 20));
  ASSERT_EQ(cache::WaitFetched(*ex, "/proj/big.bin", -1), 0);
  EXPECT_TRUE(ReadFile(Data("/proj/big.bin")) == content);
  std::string rec = ReadFile(ex->metaRoot + "/proj/big.bin.stat");
  ASSERT_EQ(rec.size(), 184u);
  EXPECT_EQ(rec.substr(20, 4), std::string("\2\0\0\0", 4));
  std::string epoch = ReadFile(ex->epochFile);
  ASSERT_EQ(epoch.size(), 8u);
  EXPECT_EQ(rec.substr(24, 8), epoch);
  struct stat st {};
  ASSERT_EQ(::stat(Data("/proj/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1000u);
}

// With zylc gone the hub drops every call: the fetch retries within its
// budget and fails, never hangs, and the record never says cached.
TEST_F(FetchE2E, OnPremSideGone) {
  WriteFile(dir + "/onprem/proj/a.txt", "abc");
  ASSERT_EQ(cache::LookupName(*ex, Data("/proj").c_str(), "a.txt"), 0);
  zylc->Signal(SIGKILL);
  zylc->Wait();

  struct Case {
    const char* name;
    std::int32_t budget;
    int want;
    int attempts;  // "Calling ... Getfile" lines
    int timeoutLines;
  } cases[] = {
      {"budget of 2 s", 2, -10006, 2, 2},  // the client part's line and the cache layer's
      {"budget 0: one attempt", 0, -5, 1, 0},
      {"negative budget: no call", -1, -5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zylws::ws_set_timeout(c.budget);
    LogLines lines;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cache::EnsureCached(*ex, Data("/proj/a.txt").c_str(), false, nullptr), c.want);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(lines.Count("Calling OnpremRpc.Getfile"), c.attempts);
    EXPECT_EQ(lines.Count("Transport Layer Timeout"), c.timeoutLines);
    // Bounded: the budget, plus each attempt's expiry (two call ticks).
    EXPECT_LT(took, std::chrono::seconds(c.budget > 0 ? c.budget : 0) + c.attempts * std::chrono::seconds(1) +
                        std::chrono::seconds(5));
    cache::CacheStatRecord r;
    ASSERT_TRUE(cache::ReadMetafile(*ex, "/proj/a.txt", r));
    EXPECT_EQ(r.CurrentLocation, cache::REMOTE);
  }
}

// The export's first listing makes a placeholder of every entry that the
// layout can hold, and skips the others with a log line.
TEST_F(FetchE2E, ListingMakesPlaceholders) {
  EXPECT_EQ(fs::file_size(Data("/proj/listed.txt")), 5u);
  EXPECT_TRUE(fs::is_directory(Data("/proj/sub")));
  EXPECT_TRUE(fs::is_symlink(Data("/proj/link")));
  EXPECT_EQ(fs::read_symlink(Data("/proj/link")), "listed.txt");
  EXPECT_FALSE(fs::exists(Data("/proj/zylvanta.astat")));
  EXPECT_FALSE(fs::exists(Data("/proj/" + std::string(251, 'n'))));
  cache::CacheStatRecord r;
  ASSERT_TRUE(cache::ReadMetafile(*ex, "/proj/listed.txt", r));
  EXPECT_EQ(r.CurrentLocation, cache::REMOTE);
  // The content arrives on the first open (its reads wait for the fetch).
  ASSERT_EQ(cache::EnsureCached(*ex, Data("/proj/listed.txt").c_str(), false, nullptr), 0);
  ASSERT_EQ(cache::WaitFetched(*ex, "/proj/listed.txt", -1), 0);
  EXPECT_EQ(ReadFile(Data("/proj/listed.txt")), "12345");
  // A listed directory is not listed again while its sync time holds; a
  // new sync time lists it on the next resolution of the root.
  WriteFile(dir + "/onprem/proj/later.txt", "later");
  EXPECT_EQ(cache::ReaddirCheck(*ex, Data("/proj").c_str()), 0);
  EXPECT_FALSE(fs::exists(Data("/proj/later.txt")));
  ex->syncTime += 1;
  EXPECT_EQ(cache::LookupExportRoot(*ex, Data("/proj").c_str()), 0);
  EXPECT_EQ(fs::file_size(Data("/proj/later.txt")), 5u);
  EXPECT_EQ(ReadFile(Data("/proj/listed.txt")), "12345");  // unchanged entries keep their content
}

// A listing that the on-prem side ends with an error is never taken as a
// complete one: the client part answers a code, and the listing layer
// passes it on, writing no directory record.
TEST_F(FetchE2E, ListingEndedByAnErrorIsNotComplete) {
  std::string remote = dir + "/onprem/proj/listed.txt";  // no directory
  EXPECT_NE(fsrpc::Readdir(remote.c_str(), remote.c_str(), 1), 0);
  struct stat st {};
  st.st_mode = S_IFDIR | 0755;
  EXPECT_NE(cache::GetRemoteDir(*ex, "/proj/listed.txt", 0, st), 0);
  cache::CacheStatRecord r;
  ASSERT_TRUE(cache::ReadMetafile(*ex, "/proj/listed.txt", r));
  EXPECT_FALSE(S_ISDIR(r.st.mode));  // still the file's own record
}
