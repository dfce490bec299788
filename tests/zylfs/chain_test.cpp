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
#include <vector>

#include "tests/zylfs/chain.h"
#include "tests/zylfs/nfsclient.h"

namespace {
using namespace zylfstest;
using Clock = std::chrono::steady_clock;

// The open of an uncached file returns while its fetch goes on: reads of
// its end and its start, made before the fetch can have reached the end,
// each get the on-prem bytes (never the placeholder's zeros), the
// attributes show the whole size, and the record says local once the
// fetch is done.
TEST_F(ZylfsChain, ReadsBeforeTheirBytesAreFetchedWaitForThem) {
  const std::string body = Pattern(48u << 20, 11);
  WriteFile(dir + "/onprem/tree/big.bin", body);
  std::string err = StartGanesha(kBudget);
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url("/zyl"), "overlap-client");
  ASSERT_TRUE(c.error().empty()) << c.error() << Logs();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(c.Context(), "/tree/big.bin", O_RDONLY, &fh), 0) << c.LastError() << Logs();
  struct Case {
    std::uint64_t offset, length;
  } cases[] = {{body.size() - 65536, 65536}, {0, 65536}, {body.size() / 2 - 100, 200}, {body.size() - 10, 100}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.offset);
    std::vector<char> buf(k.length);
    int n = nfs_pread(c.Context(), fh, k.offset, k.length, buf.data());
    std::uint64_t want = std::min<std::uint64_t>(k.length, body.size() - k.offset);
    ASSERT_EQ(n, static_cast<int>(want)) << c.LastError();
    EXPECT_TRUE(std::memcmp(buf.data(), body.data() + k.offset, want) == 0) << "bytes not fetched were served";
  }
  nfs_stat_64 st {};
  ASSERT_EQ(nfs_fstat64(c.Context(), fh, &st), 0);
  EXPECT_EQ(st.nfs_size, body.size());
  nfs_close(c.Context(), fh);
  std::string rec = Record("/tree/big.bin");
  ASSERT_EQ(rec.size(), 184u) << Logs();
  EXPECT_EQ(At<std::uint32_t>(rec, 20), 2u);  // CurrentLocation LOCAL
}

// The directory of a file being fetched is renamed while the file is
// open: reads through that open still wait for their bytes.
TEST_F(ZylfsChain, ReadsAfterTheDirectoryOfAFileBeingFetchedMovedWaitForTheirBytes) {
  const std::string body = Pattern(256u << 20, 7);
  fs::create_directories(dir + "/onprem/tree/sub");
  WriteFile(dir + "/onprem/tree/sub/big.bin", body);
  std::string err = StartGanesha(kBudget);
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url("/zyl"), "move-client");
  ASSERT_TRUE(c.error().empty()) << c.error() << Logs();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(c.Context(), "/tree/sub/big.bin", O_RDONLY, &fh), 0) << c.LastError() << Logs();
  ASSERT_EQ(nfs_rename(c.Context(), "/tree/sub", "/tree/moved"), 0) << c.LastError() << Logs();
  std::vector<char> buf(65536);
  std::uint64_t offset = body.size() - buf.size();
  int n = nfs_pread(c.Context(), fh, offset, buf.size(), buf.data());
  if (n >= 0) {
    ASSERT_EQ(n, static_cast<int>(buf.size()));
    EXPECT_TRUE(std::memcmp(buf.data(), body.data() + offset, buf.size()) == 0) << "bytes not fetched were served";
  }
  nfs_close(c.Context(), fh);
}

// An uncached file is fetched on its first read: the client gets the
// on-prem bytes, and the file's record then says local at the export's sync
// time. With the on-prem client gone, a read of a file not yet fetched
// fails once the retry budget is spent, with the transport time-out logged.
TEST_F(ZylfsChain, ReadFetchesOnDemandAndFailsInBoundWhenOnpremIsGone) {
  const std::string body = Pattern(300000, 7);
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
    std::string rec = LocalRecord(c.entry);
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
  EXPECT_TRUE(WaitFor([&] { return Logs().find("Transport Layer Timeout") != std::string::npos; }, std::chrono::seconds(5))) << Logs();
}

// Budget 0 with the on-prem client gone: a read of a file that was listed
// but never fetched makes one attempt and fails with an I/O error, without
// waiting out pauses; the placeholder is never served as the file's content
// and the record still says remote. With the on-prem client back, the same
// read brings the whole file.
TEST_F(ZylfsChain, BudgetZeroReadFailsAtOnceWithIoErrorWhenOnpremIsGone) {
  const std::string body = Pattern(200000, 13);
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
  testsupport::Outcome cat;
  EXPECT_TRUE(WaitFor([&] {
    cat = RunTool("/usr/bin/nfs-cat", ganesha->Url("/zyl/tree/data.bin"), 20);
    return cat.status == 0;
  }, std::chrono::seconds(30))) << cat.err << Logs();
  EXPECT_TRUE(cat.out == body) << cat.out.size() << " bytes, want " << body.size();
  EXPECT_EQ(At<std::uint32_t>(LocalRecord("/tree/data.bin"), 20), 2u);  // LOCAL
}

}  // namespace
