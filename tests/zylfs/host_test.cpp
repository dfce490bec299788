// The module inside Debian's NFS daemon, read through the libnfs tools.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/files.h"
#include "tests/zylfs/ganesha.h"

namespace {
using zylfstest::Ganesha;
using zylfstest::RunTool;

using testsupport::WriteFile;

class ZylfsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = zylfstest::GaneshaUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// Without a CACHE block the module passes every operation to the VFS
// layer: the export shows the directory as it is, and listings reach the
// module each time (a file added after the first listing shows up).
TEST_F(ZylfsHost, PassThroughExportListsAndReads) {
  Ganesha g(R"(
EXPORT {
  Export_Id = 7; Path = "@DIR@/data"; Pseudo = "/plain";
  Access_Type = RW; Squash = No_Root_Squash; Protocols = 4;
  Attr_Expiration_Time = 0;
  FSAL { Name = ZYLFS; FSAL { Name = VFS; } }
})");
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  WriteFile(g.dir() + "/data/hello.txt", "hello through the module\n");
  WriteFile(g.dir() + "/data/sub/big.bin", big);
  std::string err = g.Start();
  ASSERT_TRUE(err.empty()) << err;

  auto ls = RunTool("/usr/bin/nfs-ls", g.Url("/plain"));
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find(" hello.txt\n"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find(" sub\n"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("late.txt"), std::string::npos) << ls.out;

  struct Case {
    const char* path;
    std::string want;
  } cases[] = {
      {"/plain/hello.txt", "hello through the module\n"},
      {"/plain/sub/big.bin", big},
  };
  for (const auto& c : cases) {
    auto cat = RunTool("/usr/bin/nfs-cat", g.Url(c.path));
    EXPECT_EQ(cat.status, 0) << c.path << ": " << cat.err;
    EXPECT_TRUE(cat.out == c.want) << c.path << ": " << cat.out.size() << " bytes, want " << c.want.size();
  }

  WriteFile(g.dir() + "/data/late.txt", "late\n");
  ls = RunTool("/usr/bin/nfs-ls", g.Url("/plain"));
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find(" late.txt\n"), std::string::npos) << ls.out;

  auto missing = RunTool("/usr/bin/nfs-cat", g.Url("/plain/absent.txt"));
  EXPECT_NE(missing.status, 0);

  g.Stop();
  EXPECT_NE(g.Log().find("FSAL ZYLFS unloaded"), std::string::npos) << g.Log();
}

// The module's configuration blocks at export creation: an export with a
// CACHE block but no Cache_Dir is served with caching off, straight from its
// Path; a faulty WS block fails the first export (and only the transport
// set-up reads it).
TEST_F(ZylfsHost, ConfigurationBlocksDecideTheExport) {
  struct Case {
    const char* name;
    const char* blocks;
    bool served;
    const char* logLine;  // in the daemon's log, or empty
  } cases[] = {
      {"cache without a directory", "CACHE { Upload_Enable = true; Zylfs_Timeout = 5; }\n", true, ""},
      {"faulty WS block", "WS { WS_Port = 70000; }\n", false, "Couldn't initialize export"},
      {"faulty CACHE block", "CACHE { Zylfs_Timeout = -7; }\n", false, "the CACHE block is faulty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ganesha g(std::string(c.blocks) + R"(
EXPORT {
  Export_Id = 9; Path = "@DIR@/data"; Pseudo = "/cfg";
  Access_Type = RO; Squash = No_Root_Squash; Protocols = 4;
  FSAL { Name = ZYLFS; FSAL { Name = VFS; } }
})");
    WriteFile(g.dir() + "/data/file.txt", "served\n");
    std::string err = g.Start();
    ASSERT_TRUE(err.empty()) << err;
    auto cat = RunTool("/usr/bin/nfs-cat", g.Url("/cfg/file.txt"));
    if (c.served) {
      EXPECT_EQ(cat.status, 0) << cat.err;
      EXPECT_EQ(cat.out, "served\n");
    } else {
      EXPECT_NE(cat.status, 0) << cat.out;
    }
    g.Stop();
    if (*c.logLine) {
      EXPECT_NE(g.Log().find(c.logLine), std::string::npos) << g.Log();
    }
  }
}

}  // namespace
