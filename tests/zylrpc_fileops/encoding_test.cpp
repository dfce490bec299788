// The listings' own JSON writers give, byte for byte, what the generic
// encoder gives for the same records (whose bytes the records' golden tests
// pin), and refuse what it cannot encode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "app/zylrpc/records.h"
#include "tests/zylrpc_fileops/helpers.h"

using namespace fopstest;

namespace {

struct stat Stat(std::uint32_t mode, std::uint32_t uid, std::uint32_t gid, std::int64_t mtime, long nsec) {
  struct stat st {};
  st.st_mode = mode;
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_dev = std::numeric_limits<dev_t>::max();
  st.st_ino = 1234567890123ull;
  st.st_nlink = 3;
  st.st_rdev = 0x0801;
  st.st_size = 987654321;
  st.st_blksize = 4096;
  st.st_blocks = -1;
  st.st_atim = {-5, 1};
  st.st_mtim = {mtime, nsec};
  st.st_ctim = {std::numeric_limits<time_t>::max() / 2, 999999999};
  return st;
}

// Runs fn with the process's local zone set to a POSIX zone text.
template <class Fn>
void InZone(const char* tz, Fn fn) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", tz, 1);
  ::tzset();
  fn();
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace

TEST(ListEncoding, WritersMatchTheGenericEncoder) {
  TempDir t;
  ASSERT_EQ(::symlink("../target<&>", (t / "ln").c_str()), 0);
  zylrpc::SetIdentityForTest(zylrpc::Identity{true, 1000, 100, {100, 200}});

  struct Case {
    std::string name;
    struct stat st;
  };
  const Case cases[] = {
      {"plain.txt", Stat(S_IFREG | 0644, 1000, 100, 1700000000, 500)},           // owner
      {"a<&>\"\\\n\x01.txt", Stat(S_IFREG | 0640, 2000, 100, 1700000000, 0)},    // group; escapes
      {"bad\xff\xe2\x80\xa8utf8", Stat(S_IFDIR | S_ISGID | 0751, 2000, 999, 0, 120000000)},  // other
      {"ln", Stat(S_IFLNK | 0777, 2000, 200, -1, 999999999)},                    // link; supplementary group
      {"dev", Stat(S_IFCHR | S_ISVTX | 0600, 0, 0, -62167219200LL + 86400, 0)},  // year 0
      {"late", Stat(S_IFIFO | 0600, 1000, 0, 253402300799LL - 86400, 1)},  // year 9999
  };
  for (const char* zone : {"UTC0", "XST-05:30", "YST+03:30"}) {
    InZone(zone, [&] {
      zylrpc::EntryDescriber d(t.path());
      for (const auto& c : cases) {
        SCOPED_TRACE(zone + std::string(" ") + c.name);
        zylrpc::FileInfoWithLink f{d.Describe(c.name, c.st), ""};
        if (S_ISLNK(c.st.st_mode)) f.TargetLink = d.LinkTarget(c.name);
        for (auto mode : {zjson::Mode::Standard, zjson::Mode::Plain}) {
          std::string got = "x";
          ASSERT_TRUE(d.AppendFileInfoWithLink(got, c.name, c.st, mode));
          std::string want = "x";
          zjson::AppendTo(want, f, mode);
          EXPECT_EQ(got, want);

          got.clear();
          want.clear();
          ASSERT_TRUE(d.AppendFileInfo(got, c.name, c.st, mode));
          zjson::AppendTo(want, f.Fileinfo, mode);
          EXPECT_EQ(got, want);

          zylrpc::ZylMetaInfo m{c.name + ".stat", {-1, 2, 3, -4, 0xffffffffu, 4, 0xfedcba9876543210ull, 7}, f.Fileinfo};
          got.clear();
          want.clear();
          ASSERT_TRUE(d.AppendMetaInfo(got, m.Name, m.Zyl, c.name, c.st, mode));
          zjson::AppendTo(want, m, mode);
          EXPECT_EQ(got, want);
        }
      }
      // The list helpers are the same writers joined.
      std::vector<zylrpc::Entry> entries;
      for (const auto& c : cases) entries.push_back({c.name, c.st});
      auto withLink = zylrpc::EncodeFileInfoWithLink(entries, t.path());
      ASSERT_TRUE(withLink);
      EXPECT_EQ(*withLink, zjson::Marshal(zylrpc::MakeFileInfoWithLink(entries, t.path())));
      auto plain = zylrpc::EncodeFileInfo(entries, t.path());
      ASSERT_TRUE(plain);
      std::vector<zylrpc::FileInfo> infos;
      for (const auto& e : entries) infos.push_back(zylrpc::OStoZylFileInfo(e.name, e.st, t.path()));
      EXPECT_EQ(*plain, zjson::MarshalPlain(infos));
    });
  }

  // A modification time without a JSON form: nothing written, the lists fail.
  zylrpc::EntryDescriber d(t.path());
  for (std::int64_t sec : {253402300800LL, -62167219201LL}) {
    auto st = Stat(S_IFREG | 0644, 1000, 100, sec, 0);
    std::string out = "kept";
    EXPECT_FALSE(d.AppendFileInfoWithLink(out, "x", st, zjson::Mode::Standard));
    EXPECT_FALSE(d.AppendFileInfo(out, "x", st, zjson::Mode::Plain));
    EXPECT_FALSE(d.AppendMetaInfo(out, "x.stat", {}, "x", st, zjson::Mode::Plain));
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(zylrpc::EncodeFileInfoWithLink({{"ok", Stat(S_IFREG, 0, 0, 0, 0)}, {"x", st}}, ""));
    EXPECT_FALSE(zylrpc::EncodeFileInfo({{"x", st}}, ""));
  }
  zylrpc::SetIdentityForTest(std::nullopt);
}
