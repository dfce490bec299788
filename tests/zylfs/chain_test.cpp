// The whole chain on loopback: zyld (hub), zylc serving an on-prem tree, and
// Debian's NFS daemon with the module's cached export, read through libnfs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/net.h"
#include "tests/support/tls.h"
#include "tests/zylfs/ganesha.h"

namespace {
namespace fs = std::filesystem;
using zylfstest::Child;
using zylfstest::Ganesha;
using zylfstest::RunTool;
using zylfstest::WaitUntil;
using Clock = std::chrono::steady_clock;

void WriteFile(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

template <typename T>
T At(const std::string& rec, size_t off) {
  T v{};
  std::memcpy(&v, rec.data() + off, sizeof v);  // little-endian host
  return v;
}

// The client part's waits, shortened: a retry budget (Zylfs_Timeout) of 2 s
// that the first failed attempt and its pause spend, and a call tick of 1 s.
constexpr int kBudget = 2;
constexpr int kPauseMs = 2000;
constexpr int kTickMs = 1000;

class ZylfsChain : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = zylfstest::GaneshaUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    dir = testsupport::MakeTempDir("zylfs-chain");
    pki = testsupport::MakeTestPki(dir);
    fs::create_directories(dir + "/certs");
    fs::copy_file(pki.certFile, dir + "/certs/new.crt");
    fs::copy_file(pki.keyFile, dir + "/certs/new.key");
    hubPort = testsupport::FreePort();
    hub = std::make_unique<Child>(
        std::vector<std::string>{ZYLD_BIN, "--data", "--url", "127.0.0.1", "--port", std::to_string(hubPort), "--pair",
                                 "chain-pair", "--certdir", dir + "/certs/"},
        std::vector<std::string>{"HOME=" + dir}, dir, dir + "/zyld.log");
    ASSERT_TRUE(WaitUntil(15, [&] { return testsupport::CanConnect(hubPort) || !hub->Running(); }));
    ASSERT_TRUE(hub->Running()) << hub->Log();
    fs::create_directories(dir + "/zylc");
    WriteFile(dir + "/zylc/.zylc.toml", "[Server]\ncertificate = \"" + pki.caFile + "\"\n");
    StartZylc();
  }
  void TearDown() override {
    ganesha.reset();
    zylc.reset();
    hub.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }
  void StartZylc() {
    zylc = std::make_unique<Child>(
        std::vector<std::string>{ZYLC_BIN, "--url", "127.0.0.1", "--port", std::to_string(hubPort), "--pair",
                                 "chain-pair", "--VPN", "--debugport", "0"},
        std::vector<std::string>{"HOME=" + dir + "/zylc"}, dir + "/zylc", dir + "/zylc.log");
    ASSERT_TRUE(WaitUntil(30, [&] { return zylc->Log().find("Connection is Ready") != std::string::npos; }))
        << zylc->Log();
  }
  // The deployment layout: the export's Path is the data root's directory
  // named like the served on-prem directory, whose parent is the remote
  // root; the served directory's entries appear at /zyl/tree.
  std::string StartGanesha(int budget) {
    // Names the cache does not know yet are asked of the on-prem side
    // (the fetch marker, hereditary), in the served directory and below.
    WriteFile(dir + "/cache/meta/tree/zylvanta.mstat", "h");
    ganesha = std::make_unique<Ganesha>(
        "CACHE { Cache_Dir = \"" + dir + "/cache\"; Upload_Enable = true; Zylfs_Timeout = " +
            std::to_string(budget) + "; Local_UserId = 0; Local_GroupId = 0; }\n" +
            "WS { Srv_Addr = \"127.0.0.1\"; WS_Port = " + std::to_string(hubPort) +
            "; WS_Pair = \"chain-pair\"; VPN = false; remote_repo_path = \"" + dir + "/onprem\"; logpath = \"" + dir +
            "/client.log\"; }\n" + "ZYLFS { Settle_Ms = 0; Retry_Pause_Ms = " + std::to_string(kPauseMs) + "; Call_Tick_Ms = " +
            std::to_string(kTickMs) + "; }\n" +
            "EXPORT { Export_Id = 3; Path = \"" + dir + "/cache/data/tree\"; Pseudo = \"/zyl\";\n"
            "  Access_Type = RW; Squash = No_Root_Squash; Protocols = 4; Attr_Expiration_Time = 0;\n"
            "  FSAL { Name = ZYLFS; FSAL { Name = VFS; } } }\n",
        std::vector<std::string>{"SSL_CERT_FILE=" + pki.caFile});
    return ganesha->Start();
  }
  std::string Record(const std::string& entry) { return ReadFile(dir + "/cache/meta/" + entry + ".stat"); }
  std::string Logs() {
    return "--- ganesha\n" + ganesha->Log() + "--- client\n" + ReadFile(dir + "/client.log") + "--- zylc\n" +
           zylc->Log();
  }

  std::string dir;
  testsupport::TestPki pki;
  int hubPort = 0;
  std::unique_ptr<Child> hub, zylc;
  std::unique_ptr<Ganesha> ganesha;
};

// An uncached file is fetched on its first read: the client gets the
// on-prem bytes, and the file's record then says local at the export's sync
// time. With the on-prem client gone, a read of a file not yet fetched
// fails once the retry budget is spent, with the transport time-out logged.
TEST_F(ZylfsChain, ReadFetchesOnDemandAndFailsInBoundWhenOnpremIsGone) {
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 253);
  WriteFile(dir + "/onprem/tree/hello.txt", "hello from on-prem\n");
  WriteFile(dir + "/onprem/tree/sub/data.bin", body);
  WriteFile(dir + "/onprem/tree/later.txt", "never fetched\n");
  std::string err = StartGanesha(kBudget);
  ASSERT_TRUE(err.empty()) << err;

  // The export's root is the data root: the served directory by its name.
  auto ls = RunTool("/usr/bin/nfs-ls", ganesha->Url("/zyl"));
  ASSERT_EQ(ls.status, 0) << ls.err << Logs();
  EXPECT_NE(ls.out.find(" tree\n"), std::string::npos) << ls.out;

  struct Case {
    std::string entry;
    std::string want;
  } cases[] = {{"/tree/hello.txt", "hello from on-prem\n"}, {"/tree/sub/data.bin", body}};
  std::string epoch = ReadFile(dir + "/cache/epoch_file");
  ASSERT_EQ(epoch.size(), 8u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto cat = RunTool("/usr/bin/nfs-cat", ganesha->Url("/zyl" + c.entry));
    EXPECT_EQ(cat.status, 0) << cat.err << Logs();
    EXPECT_TRUE(cat.out == c.want) << cat.out.size() << " bytes, want " << c.want.size();
    std::string rec = Record(c.entry);
    ASSERT_EQ(rec.size(), 184u) << Logs();
    EXPECT_EQ(At<std::uint32_t>(rec, 20), 2u);  // CurrentLocation LOCAL
    EXPECT_EQ(At<std::uint64_t>(rec, 24), At<std::uint64_t>(epoch, 0));
  }

  ls = RunTool("/usr/bin/nfs-ls", ganesha->Url("/zyl/tree"));
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find(" hello.txt\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(" sub\n"), std::string::npos) << ls.out;

  // A file made through the export is created in the data tree (opening a
  // new name does not wait for a content that does not exist).
  WriteFile(dir + "/local/new.txt", "made through NFS\n");
  auto cp = zylfstest::RunArgs({"/usr/bin/nfs-cp", dir + "/local/new.txt", ganesha->Url("/zyl/tree/new.txt")});
  EXPECT_EQ(cp.status, 0) << cp.err << Logs();
  EXPECT_EQ(ReadFile(dir + "/cache/data/tree/new.txt"), "made through NFS\n");

  zylc->Stop();
  auto start = Clock::now();
  auto cat = RunTool("/usr/bin/nfs-cat", ganesha->Url("/zyl/tree/later.txt"), 60);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_NE(cat.status, 0) << cat.out;
  EXPECT_NE(cat.status, -1) << "nfs-cat hung";
  EXPECT_NE(cat.out, "never fetched\n");
  // The budget, one tick, and the NFS round trips around the failed call.
  EXPECT_LT(took.count(), kBudget * 1000 + kTickMs + 2000) << "took " << took.count() << " ms" << Logs();
  EXPECT_TRUE(WaitUntil(5, [&] { return Logs().find("Transport Layer Timeout") != std::string::npos; })) << Logs();
}

// Budget 0 with the on-prem client gone: a read of a file that was listed
// but never fetched makes one attempt and fails with an I/O error, without
// waiting out pauses; the placeholder is never served as the file's content
// and the record still says remote. With the on-prem client back, the same
// read brings the whole file.
TEST_F(ZylfsChain, BudgetZeroReadFailsAtOnceWithIoErrorWhenOnpremIsGone) {
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 % 251);
  WriteFile(dir + "/onprem/tree/data.bin", body);
  std::string err = StartGanesha(0);
  ASSERT_TRUE(err.empty()) << err;
  auto ls = RunTool("/usr/bin/nfs-ls", ganesha->Url("/zyl/tree"));
  ASSERT_EQ(ls.status, 0) << ls.err << Logs();
  ASSERT_NE(ls.out.find(" data.bin\n"), std::string::npos) << ls.out;

  zylc->Stop();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first read" : "read again");
    auto start = Clock::now();
    auto cat = RunTool("/usr/bin/nfs-cat", ganesha->Url("/zyl/tree/data.bin"), 60);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_NE(cat.status, -1) << "nfs-cat hung";
    EXPECT_NE(cat.status, 0) << Logs();
    EXPECT_TRUE(cat.out.empty()) << cat.out.size() << " bytes presented";
    EXPECT_NE(cat.err.find("NFS4ERR_IO"), std::string::npos) << cat.err;
    // One attempt, which waits one call tick for an answer; no pause.
    EXPECT_LT(took.count(), kTickMs + 2000) << "took " << took.count() << " ms" << Logs();
    std::string rec = Record("/tree/data.bin");
    ASSERT_EQ(rec.size(), 184u) << Logs();
    EXPECT_EQ(At<std::uint32_t>(rec, 20), 4u);  // CurrentLocation REMOTE
  }
  // One attempt for each read, no retry.
  std::string client = ReadFile(dir + "/client.log");
  size_t attempts = 0;
  for (size_t at = client.find("Calling OnpremRpc.Getfile: "); at != std::string::npos;
       at = client.find("Calling OnpremRpc.Getfile: ", at + 1))
    ++attempts;
  EXPECT_EQ(attempts, 2u) << client;
  EXPECT_EQ(client.find("Retrying Getfile"), std::string::npos) << client;
  EXPECT_EQ(client.find("Transport Layer Timeout"), std::string::npos) << client;

  StartZylc();
  zylfstest::RunResult cat;
  EXPECT_TRUE(WaitUntil(30, [&] {
    cat = RunTool("/usr/bin/nfs-cat", ganesha->Url("/zyl/tree/data.bin"), 20);
    return cat.status == 0;
  })) << cat.err << Logs();
  EXPECT_TRUE(cat.out == body) << cat.out.size() << " bytes, want " << body.size();
  EXPECT_EQ(At<std::uint32_t>(Record("/tree/data.bin"), 20), 2u);  // LOCAL
}

}  // namespace
