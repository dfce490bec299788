// ReadMetadir over a generated cache tree.
#include <unistd.h>
#include <gtest/gtest.h>

#include <map>

#include "app/zylrpc/fileops.h"
#include "tests/support/peers.h"
#include "tests/zylrpc_fileops/helpers.h"

using namespace fopstest;
using zylrpc::Outgoing;
using zylrpc::ZylHeader;
using zylrpc::ZylMetaInfo;

namespace {

// A cache root with meta/ and data/ trees.
struct Cache {
  TempDir t;
  std::string root = t.path();
  explicit Cache(const fs::path& base = fs::temp_directory_path()) : t((base / "zylfops").string()) {
    fs::create_directories(t / "meta/dir");
    fs::create_directories(t / "data/dir");
  }
  // A record of `size` bytes (header first) and, unless told not to, its data file.
  void Add(const std::string& name, const ZylHeader& h, std::size_t size = 184, bool data = true) {
    std::string rec(std::max<std::size_t>(size, 40), '\x7f');
    h.Encode(reinterpret_cast<unsigned char*>(rec.data()));
    rec.resize(size);
    WriteFile(t / ("meta/dir/" + name + ".stat"), rec);
    if (data) WriteFile(t / ("data/dir/" + name), name);
  }
};

// Distinctive values in every field, with high bits set where they matter.
ZylHeader Header(std::uint32_t i) {
  ZylHeader h;
  h.AutomountPath = -static_cast<std::int32_t>(i) - 1;
  h.BackupLevel = static_cast<std::int32_t>(i * 3);
  h.Modified = 0x7fffffff;
  h.ResetLog = -2;
  h.Origin = 0x80000001u;
  h.CurrentLocation = 4;
  h.SyncTime = 0xfedcba9876543210ull + i;
  h.RemoteSync = static_cast<std::int32_t>(0x80000000u);
  return h;
}

Collect List(const std::string& path, const std::string& root) {
  Collect c;
  birpc::Stream<Outgoing> s(c);
  EXPECT_FALSE(zylrpc::impl::ReadMetadir(Req(path, {}, 0, root), s));
  return c;
}

std::vector<ZylMetaInfo> Records(const Outgoing& o) {
  std::vector<ZylMetaInfo> v;
  EXPECT_FALSE(zjson::Unmarshal(o.Data.str(), v));
  return v;
}

void ExpectHeader(const ZylHeader& got, const ZylHeader& want) {
  EXPECT_EQ(got.AutomountPath, want.AutomountPath);
  EXPECT_EQ(got.BackupLevel, want.BackupLevel);
  EXPECT_EQ(got.Modified, want.Modified);
  EXPECT_EQ(got.ResetLog, want.ResetLog);
  EXPECT_EQ(got.Origin, want.Origin);
  EXPECT_EQ(got.CurrentLocation, want.CurrentLocation);
  EXPECT_EQ(got.SyncTime, want.SyncTime);
  EXPECT_EQ(got.RemoteSync, want.RemoteSync);
}

}  // namespace

TEST(ReadMetadir, RecordsAndWhatIsLeftOut) {
  Cache c;
  auto empty = List(c.t / "meta/dir", c.root);
  ASSERT_TRUE(empty.final);
  EXPECT_EQ(empty.final->Data.str(), "[]\n");

  c.Add("a.txt", Header(1));
  c.Add("short", Header(2), 39);          // shorter than a header: left out
  c.Add("nodata", Header(3), 184, false);  // no data entry: left out
  c.Add("sub", Header(4));
  fs::create_directories(c.t / "meta/dir/sub");
  WriteFile(c.t / "meta/dir/sub/inner.stat", std::string(184, '\0'));  // not entered
  WriteFile(c.t / "meta/dir/zylvanta.mstat", "");                     // marker: skipped
  fs::create_symlink("a.txt.stat", c.t / "meta/dir/alias.stat");     // read through the link
  WriteFile(c.t / "data/dir/alias", "x");

  for (const auto& path : {c.t / "meta/dir", c.t / "meta/dir/", c.t / "meta//dir/."}) {
    auto l = List(path, c.root);
    EXPECT_TRUE(l.parts.empty());
    ASSERT_TRUE(l.final);
    EXPECT_EQ(l.final->Error, 0);
    EXPECT_EQ(l.final->Data.str().back(), '\n');
    std::map<std::string, ZylMetaInfo> by;
    for (auto& r : Records(*l.final)) by[r.Name] = r;
    ASSERT_EQ(by.size(), 3u) << path;
    ASSERT_TRUE(by.count("a.txt.stat"));
    ASSERT_TRUE(by.count("sub.stat"));
    ASSERT_TRUE(by.count("alias.stat"));
    ExpectHeader(by["a.txt.stat"].Zyl, Header(1));
    EXPECT_EQ(by["a.txt.stat"].Fileinfo.Name, "a.txt");
    EXPECT_EQ(by["a.txt.stat"].Fileinfo.Size, 5);
    ExpectHeader(by["alias.stat"].Zyl, Header(1));
    EXPECT_EQ(by["alias.stat"].Fileinfo.Name, "alias");
    ExpectHeader(by["sub.stat"].Zyl, Header(4));
  }
}

TEST(ReadMetadir, SingleRecordThroughALink) {
  Cache c;
  c.Add("a.txt", Header(9));
  fs::create_symlink(c.t / "meta/dir/a.txt.stat", c.t / "meta/dir/one.stat");
  WriteFile(c.t / "data/dir/one", "1");
  auto l = List(c.t / "meta/dir/one.stat", c.root);
  ASSERT_TRUE(l.final);
  auto v = Records(*l.final);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Name, c.t / "meta/dir/one.stat");
  ExpectHeader(v[0].Zyl, Header(9));
  EXPECT_EQ(v[0].Fileinfo.Name, "one");

  // A broken link: no final part (the endpoint then answers
  // "Unexpected error while reading file").
  fs::create_symlink(c.t / "meta/dir/gone.stat", c.t / "meta/dir/broken.stat");
  auto b = List(c.t / "meta/dir/broken.stat", c.root);
  EXPECT_FALSE(b.final);
}

TEST(ReadMetadir, WalkFailures) {
  Cache c;
  c.Add("a", Header(1));
  auto m = List(c.t / "meta/missing", c.root);
  ASSERT_TRUE(m.final);
  EXPECT_EQ(m.final->Error, 22);
  EXPECT_EQ(m.final->Message.rfind("ERROR: rpc ReadMetadir failed OnPrem Client : ", 0), 0u);
  EXPECT_TRUE(m.final->Data.empty());
  auto f = List(c.t / "meta/dir/a.stat", c.root);
  ASSERT_TRUE(f.final);
  EXPECT_EQ(f.final->Error, 5);
}

// 50,000 records fill one part and leave a "null" final part; one more
// record moves into the final part. Through two endpoints and the relay.
TEST(ReadMetadirWire, BatchesOfFiftyThousand) {
  // A hundred thousand small files: in memory where there is a tmpfs, since
  // creating and removing them on a disk with discard takes minutes.
  std::error_code ec;
  fs::path base = ::access("/dev/shm", W_OK) == 0 && fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm")
                                                                                      : fs::temp_directory_path();
  Cache c(base);
  constexpr std::uint32_t kN = 50000;
  for (std::uint32_t i = 0; i < kN; ++i) c.Add("r" + std::to_string(i), Header(i), 40);

  testsupport::PeerPair pair(ServiceRegistry(true), ServiceRegistry(false));
  auto call = [&] {
    zylrpc::Incoming in;
    in.Message = c.t / "meta/dir";
    in.Passthrough = c.root;
    auto multi = pair.onprem->ep->CallMulti("OffpremRpc.ReadMetadir", in);
    std::vector<Outgoing> parts;
    while (auto p = multi->Recv()) {
      Outgoing o;
      EXPECT_FALSE(p->Decode(o)) << p->Err.text();
      parts.push_back(std::move(o));
    }
    return parts;
  };

  auto parts = call();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(Records(parts[0]).size(), kN);
  EXPECT_EQ(parts[1].Data.str(), "null\n");

  c.Add("extra", Header(777777), 184);
  parts = call();
  ASSERT_EQ(parts.size(), 2u);
  auto first = Records(parts[0]);
  auto last = Records(parts[1]);
  ASSERT_EQ(first.size(), kN);
  ASSERT_EQ(last.size(), 1u);
  std::map<std::string, ZylHeader> by;
  for (auto* v : {&first, &last})
    for (auto& r : *v) by[r.Name] = r.Zyl;
  ASSERT_EQ(by.size(), kN + 1);
  for (std::uint32_t i : {0u, 1u, 12345u, kN - 1}) ExpectHeader(by["r" + std::to_string(i) + ".stat"], Header(i));
  ExpectHeader(by["extra.stat"], Header(777777));
}
