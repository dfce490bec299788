// File-service records: encodings, the permission class of the serving user,
// error codes, package settings and the wrong-side rule.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "app/zylrpc/records.h"
#include "app/zylrpc/service.h"
#include "pkg/util/limit/limit.h"
#include "pkg/util/util_os_error/os_error.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zylfltr/filter.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"

namespace {

using zylrpc::Identity;

struct stat MakeStat(std::uint32_t mode, std::uint32_t uid, std::uint32_t gid) {
  struct stat st{};
  st.st_mode = mode;
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_size = 5;
  st.st_mtim.tv_sec = 1700000000;
  st.st_mtim.tv_nsec = 500;
  return st;
}

class Perms : public ::testing::Test {
 protected:
  void SetUp() override { zylrpc::SetIdentityForTest(Identity{true, 1000, 100, {100, 200, 300}}); }
  void TearDown() override {
    zylrpc::SetIdentityForTest(std::nullopt);
    zylrpc::SetFilterForTest(nullptr);
  }
};

TEST_F(Perms, OwnerBitsRemappedForTheServingUser) {
  struct Case {
    std::uint32_t mode, uid, gid, wantRaw;
  };
  const Case cases[] = {
      {0100640, 2000, 100, 0100440},   // group-owned by the primary group
      {0040751, 2000, 999, 0040151},   // other
      {0100640, 1000, 999, 0100640},   // owner keeps its bits
      {0104750, 2000, 300, 0104550},   // supplementary group; set-id bits kept
  };
  for (const auto& c : cases) {
    auto fi = zylrpc::OStoZylFileInfo("f", MakeStat(c.mode, c.uid, c.gid), "/d");
    ASSERT_TRUE(fi.Stat);
    EXPECT_EQ(fi.Stat->Mode, c.wantRaw) << std::oct << c.mode;
    EXPECT_EQ(fi.Mode & 0777, c.mode & 0777);  // the mode word is never remapped
  }
}

TEST_F(Perms, FilterMatchKeepsOwnerBits) {
  auto f = std::make_shared<zylfltr::FilterList>();
  ASSERT_FALSE(f->PrepareFilterList("/d*"));
  zylrpc::SetFilterForTest(f);
  std::vector<std::string> lines;
  zlog::Capture cap([&](std::string_view l) { lines.emplace_back(l); });
  auto fi = zylrpc::OStoZylFileInfo("x", MakeStat(0100640, 2000, 999), "/dir/");
  EXPECT_EQ(fi.Stat->Mode, 0100640u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Block file/dir: /dir/x"), std::string::npos);
}

TEST_F(Perms, UnknownServingUserKeepsOwnerBits) {
  zylrpc::SetIdentityForTest(Identity{false, 1000, 100, {}});
  std::vector<std::string> lines;
  zlog::Capture cap([&](std::string_view l) { lines.emplace_back(l); });
  auto fi = zylrpc::OStoZylFileInfo("f", MakeStat(0100640, 2000, 999), "/d");
  ASSERT_TRUE(fi.Stat);
  EXPECT_EQ(fi.Stat->Mode, 0100640u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Failed to get current user"), std::string::npos);
}

TEST_F(Perms, FileInfoGoldenAndEscaping) {
  auto st = MakeStat(0100644, 1000, 100);
  st.st_dev = 1;
  st.st_ino = 2;
  st.st_nlink = 1;
  zylrpc::FileInfo fi = zylrpc::OStoZylFileInfo("a<&>.txt", st, "");
  fi.ModTime = zjson::Time::Unix(1700000000, 500);  // UTC for a stable text
  EXPECT_EQ(zjson::Marshal(fi),
            R"({"Name":"a\u003c\u0026\u003e.txt","Size":5,"Mode":420,"ModTime":"2023-11-14T22:13:20.0000005Z",)"
            R"("IsDir":false,"Stat":{"Dev":1,"Ino":2,"Nlink":1,"Mode":33188,"Uid":1000,"Gid":100,"X__pad0":0,)"
            R"("Rdev":0,"Size":5,"Blksize":0,"Blocks":0,"Atim":{"Sec":0,"Nsec":0},"Mtim":{"Sec":1700000000,"Nsec":500},)"
            R"("Ctim":{"Sec":0,"Nsec":0},"X__unused":[0,0,0]}})");
  std::vector<zylrpc::Entry> entries{{"a<&>.txt", st}};
  auto plain = zylrpc::EncodeFileInfo(entries, "");
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("\"Name\":\"a<&>.txt\""), std::string::npos);
  EXPECT_EQ(plain->back(), '\n');
  auto std = zylrpc::EncodeFileInfoWithLink(entries, "");
  ASSERT_TRUE(std);
  EXPECT_NE(std->find("a\\u003c\\u0026\\u003e.txt"), std::string::npos);
  EXPECT_NE(std->back(), '\n');

  auto bad = st;
  bad.st_mtim.tv_sec = 253402300800LL;  // year 10000
  auto res = zylrpc::EncodeFileInfoWithLink({{"x", bad}}, "");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "Time.MarshalJSON: year outside of range [0,9999]");
}

TEST(Records, ModeWordAndLinks) {
  struct Case {
    std::uint32_t st, word;
  };
  const Case cases[] = {
      {S_IFREG | 0644, 0644},
      {S_IFDIR | 0755, zylrpc::mode::Dir | 0755},
      {S_IFLNK | 0777, zylrpc::mode::Symlink | 0777},
      {S_IFCHR | 0600, zylrpc::mode::Device | zylrpc::mode::CharDevice | 0600},
      {S_IFBLK | 0600, zylrpc::mode::Device | 0600},
      {S_IFIFO | 0600, zylrpc::mode::NamedPipe | 0600},
      {S_IFSOCK | 0600, zylrpc::mode::Socket | 0600},
      {S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 0755,
       zylrpc::mode::Setuid | zylrpc::mode::Setgid | zylrpc::mode::Sticky | 0755},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zylrpc::mode::FromStat(c.st), c.word) << std::oct << c.st;
    EXPECT_EQ(zylrpc::mode::ToStat(c.word), c.st) << std::oct << c.st;
  }

  testsupport::TempDir dir("zylrec");
  ASSERT_EQ(::symlink("target/x", (dir + "/ln").c_str()), 0);
  std::ofstream(dir + "/f") << "x";
  std::vector<zylrpc::Entry> entries(2);
  entries[0].name = "ln";
  entries[1].name = "f";
  for (auto& e : entries) ASSERT_EQ(::lstat((dir + "/" + e.name).c_str(), &e.st), 0);
  auto list = zylrpc::MakeFileInfoWithLink(entries, dir);
  EXPECT_EQ(list[0].TargetLink, "target/x");
  EXPECT_EQ(list[1].TargetLink, "");
}

TEST(Records, HeaderDecodesLittleEndianAtFixedOffsets) {
  unsigned char b[40];
  for (int i = 0; i < 40; ++i) b[i] = static_cast<unsigned char>(i + 1);
  auto h = zylrpc::ZylHeader::Decode(b);
  EXPECT_EQ(h.AutomountPath, 0x04030201);
  EXPECT_EQ(h.BackupLevel, 0x08070605);
  EXPECT_EQ(h.Origin, 0x14131211u);
  EXPECT_EQ(h.CurrentLocation, 0x18171615u);
  EXPECT_EQ(h.SyncTime, 0x201f1e1d1c1b1a19ull);
  EXPECT_EQ(h.RemoteSync, 0x24232221);
  b[3] = 0xff;
  EXPECT_LT(zylrpc::ZylHeader::Decode(b).AutomountPath, 0);
  EXPECT_EQ(zjson::Marshal(zylrpc::ZylHeader{1, 2, 3, 4, 2, 4, 99, -1}),
            R"({"AutomountPath":1,"BackupLevel":2,"Modified":3,"ResetLog":4,"Origin":2,"CurrentLocation":4,"SyncTime":99,"RemoteSync":-1})");
}

TEST(Records, IncomingAndOutgoingGolden) {
  zylrpc::Incoming in;
  in.From = "host";
  in.Message = "/a";
  // Absent data is two empty slots; null decodes as absent.
  EXPECT_EQ(zjson::Marshal(in), R"({"from":"host","message":"/a","passthrough":"","data":[null,null],"next":0})");
  zylrpc::Incoming back;
  ASSERT_FALSE(zjson::Unmarshal(R"({"data":null})", back));
  EXPECT_FALSE(back.Data);
  in.Data = std::array<zjson::Bytes, 2>{zjson::Bytes("hi"), zjson::Bytes()};
  EXPECT_EQ(zjson::Marshal(in), R"({"from":"host","message":"/a","passthrough":"","data":["aGk=",null],"next":0})");
  zylrpc::Outgoing out;
  out.Error = -1;
  EXPECT_EQ(zjson::Marshal(out), R"({"time":"0001-01-01T00:00:00Z","from":"","message":"","bytes":null,"error":-1,"next":0})");
}

TEST(Records, TryOSErrorCode) {
  struct Case {
    zerr::Error err;
    std::int64_t code;
  };
  const Case cases[] = {
      {zerr::Error::Invalid(), 22},
      {zerr::Error::Permission(), 1},
      {zerr::Error::Exist(), 17},
      {zerr::Error::NotExist(), 2},
      {zerr::Error::Closed(), 20010},
      {zerr::Error::OutOfRange("x"), 10042},
      {zerr::Error::TooLarge("x"), 27},
      {zerr::Error::Sys(EAGAIN), 11},
      {zerr::Error::Sys(EBADF), 9},
      {zerr::Error::Path("open", "/x", ENOENT), 22},  // a path error wrapping a missing file
      {zerr::Error::Sys(ENOENT), 5},
      {zerr::Error::Msg("other"), 5},
      {zerr::Error(), 5},
      {zerr::Error::NotExist().Wrap("ctx"), 5},  // a wrapped error is not looked into
  };
  for (const auto& c : cases) EXPECT_EQ(util_os_error::TryOSErrorCode(c.err), c.code) << c.err.Debug();
}

TEST(Records, SetMaxChannel) {
  for (int bad : {0, 4097, -1}) {
    zylrpc::SetMaxChannel(bad);
    EXPECT_EQ(zylrpc::Max_ch_cap.load(), 10);
  }
  zylrpc::SetMaxChannel(4096);
  EXPECT_EQ(zylrpc::Max_ch_cap.load(), 4096);
  EXPECT_EQ(zylrpc::Max_pkt_cap, 1000);
  zylrpc::SetMaxChannel(10);
}

TEST(Records, MaxFileLimitRaisesSoftToHard) {
  limit::MaxFileLimit();
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
}

TEST(Records, WrongSideAnswersMinusOneOverTheWire) {
  auto onReg = birpc::NewRegistry();
  zylrpc::Register(*onReg, std::make_shared<zylrpc::OnpremRpc>());
  auto offReg = birpc::NewRegistry();
  zylrpc::Register(*offReg, std::make_shared<zylrpc::OffpremRpc>());
  testsupport::PeerPair pair(onReg, offReg);
  struct Case {
    birpc::Endpoint* caller;
    const char* fn;
    std::int64_t code;
    const char* envelopeErr;
  };
  const Case cases[] = {
      {pair.onprem->ep.get(), "OffpremRpc.Rename", -1, ""},
      {pair.onprem->ep.get(), "OffpremRpc.UnlinkRename", -1, ""},
      {pair.onprem->ep.get(), "OffpremRpc.Unlink", 0, "No such function."},
      {pair.cloud->ep.get(), "OnpremRpc.UpdateInfra", -1, ""},
      {pair.cloud->ep.get(), "OnpremRpc.ReadMetadir", -1, ""},
  };
  for (const auto& c : cases) {
    zylrpc::OnpremIdle = true;
    zylrpc::Outgoing out;
    auto err = c.caller->Call(c.fn, zylrpc::Incoming{}, out);
    EXPECT_EQ(err.text(), c.envelopeErr) << c.fn;
    EXPECT_EQ(out.Error, c.code) << c.fn;
    if (std::string(c.fn).starts_with("OnpremRpc")) {
      EXPECT_FALSE(zylrpc::OnpremIdle.load()) << c.fn;
    }
  }
}

}  // namespace
