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

#include "tests/zylfs/chain.h"

namespace {
using namespace zylfstest;
using Clock = std::chrono::steady_clock;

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

}  // namespace
