// The cache record's byte format: every field at its offset, little-endian,
// and a round trip that keeps every byte.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "fsal/cache/capi.h"
#include "fsal/cache/record.h"

using cache::CacheStatRecord;

namespace {

template <class T>
T at(const CacheStatRecord::Bytes& b, std::size_t o) {
  T v{};
  std::memcpy(&v, b.data() + o, sizeof v);  // the test machine is little-endian
  return v;
}

}  // namespace

TEST(Record, FieldsSitAtTheirOffsets) {
  CacheStatRecord r;
  r.AutomountPath = 1;
  r.BackupLevel = -2;
  r.Modified = 3;
  r.ResetLog = 4;
  r.Origin = cache::REMOTE;
  r.CurrentLocation = cache::LOCAL;
  r.SyncTime = 0x0102030405060708ull;
  r.RemoteSync = 16;
  r.st.dev = 11;
  r.st.ino = 12;
  r.st.nlink = 13;
  r.st.mode = 0100644;
  r.st.uid = 1000;
  r.st.gid = 1001;
  r.st.rdev = 14;
  r.st.size = 1 << 20;
  r.st.blksize = 4096;
  r.st.blocks = 2048;
  r.st.atimeSec = 1700000001;
  r.st.atimeNsec = 2;
  r.st.mtimeSec = 1700000003;
  r.st.mtimeNsec = 4;
  r.st.ctimeSec = 1700000005;
  r.st.ctimeNsec = 6;
  auto b = r.Encode();
  ASSERT_EQ(b.size(), 184u);
  struct {
    std::size_t off;
    std::uint64_t want;
    int width;
  } cases[] = {
      {0, 1, 4},           {4, 0xfffffffe, 4},    {8, 3, 4},          {12, 4, 4},          {16, 4, 4},
      {20, 2, 4},          {24, 0x0102030405060708ull, 8},            {32, 16, 4},         {36, 0, 4},
      {40, 11, 8},         {48, 12, 8},           {56, 13, 8},        {64, 0100644, 4},    {68, 1000, 4},
      {72, 1001, 4},       {76, 0, 4},            {80, 14, 8},        {88, 1 << 20, 8},    {96, 4096, 8},
      {104, 2048, 8},      {112, 1700000001, 8},  {120, 2, 8},        {128, 1700000003, 8}, {136, 4, 8},
      {144, 1700000005, 8}, {152, 6, 8},          {160, 0, 8},        {168, 0, 8},         {176, 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.off);
    std::uint64_t got = c.width == 4 ? at<std::uint32_t>(b, c.off) : at<std::uint64_t>(b, c.off);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(CacheStatRecord::Decode(b), r);
}

TEST(Record, RoundTripKeepsEveryByte) {
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    CacheStatRecord::Bytes in;
    for (auto& c : in) c = static_cast<unsigned char>(rng());
    auto out = CacheStatRecord::Decode(in).Encode();
    ASSERT_EQ(out, in);
  }
}

TEST(Record, StatImageFromTheMachine) {
  struct stat st {};
  ASSERT_EQ(::stat("/", &st), 0);
  CacheStatRecord r;
  r.st = cache::StatImage::From(st);
  auto b = r.Encode();
  // On x86-64 the image is the machine's own struct stat.
  EXPECT_EQ(std::memcmp(b.data() + 40, &st, sizeof st), 0);
  struct stat back = CacheStatRecord::Decode(b).st.ToStat();
  EXPECT_EQ(std::memcmp(&back, &st, sizeof st), 0);
}

TEST(CApi, ContextFromTheBlock) {
  zylfs_cache_params p;
  zylfs_cache_params_defaults(&p);
  EXPECT_EQ(p.Local_UserId, 1000);
  EXPECT_EQ(p.Local_GroupId, 1000);
  EXPECT_EQ(p.Zylfs_Timeout, 900);
  zylfs_export* off = zylfs_export_new(&p);  // no Cache_Dir: caching off
  EXPECT_EQ(zylfs_export_enabled(off), 0);
  zylfs_export_free(off);
  char dir[] = "/tmp/somewhere";
  p.Cache_Dir = dir;
  zylfs_export* on = zylfs_export_new(&p);
  EXPECT_EQ(zylfs_export_enabled(on), 1);
  zylfs_export_free(on);
}
