// NFSv3 reaches the module without an open: a READ is the first the module
// sees of a file. A file that the cache knows only as a placeholder is
// fetched before such a read, so a v3 client never reads its zeros.
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/zylfs/chain.h"
#include "tests/zylfs/nfsclient.h"

namespace {
using namespace zylfstest;

// NFSv3 registers with rpcbind: one is started for the test when none
// answers (and stopped after it); the CTest lock keeps these tests apart.
class ZylfsNfs3 : public ZylfsChain {
 protected:
  void SetUp() override {
    std::string why = GaneshaUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!RpcbindUnavailable().empty() && ::access("/usr/sbin/rpcbind", X_OK) == 0) {
      rpcbind = std::make_unique<Child>(testsupport::ChildOptions{
          .argv = {"/usr/sbin/rpcbind", "-f", "-w"}, .env = testsupport::EnvWith({}), .dir = "/", .stopSignal = SIGTERM});
      WaitFor([] { return RpcbindUnavailable().empty(); }, std::chrono::seconds(10));
    }
    why = RpcbindUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ZylfsChain::SetUp();
  }
  void TearDown() override {
    ZylfsChain::TearDown();
    rpcbind.reset();
  }
  std::unique_ptr<Child> rpcbind;
};

// NFSv3 calls by file handle, as a client sends them that keeps its handles
// while the daemon no longer knows the objects' places. Each call answers
// the reply's status (nfsstat3), or -1 when no reply came in time.
class RawNfs3 {
 public:
  explicit RawNfs3(rpc_context* rpc) : rpc_(rpc) {}

  // The root handle of an export from its MOUNT service (found through
  // rpcbind).
  static std::optional<std::string> MountRoot(const std::string& exportPath) {
    rpc_context* rpc = rpc_init_context();
    std::optional<std::string> fh;
    Pending connected;
    if (rpc_connect_program_async(rpc, "127.0.0.1", MOUNT_PROGRAM, MOUNT_V3, OnReply, &connected) == 0 &&
        Wait(rpc, connected) && connected.status == RPC_STATUS_SUCCESS) {
      Pending mnt;
      mnt.take = [&](void* data) {
        auto* r = static_cast<mountres3*>(data);
        if (r->fhs_status == MNT3_OK)
          fh = std::string(r->mountres3_u.mountinfo.fhandle.fhandle3_val, r->mountres3_u.mountinfo.fhandle.fhandle3_len);
      };
      std::string path = exportPath;
      if (rpc_mount3_mnt_async(rpc, OnReply, path.data(), &mnt) != 0 || !Wait(rpc, mnt)) fh.reset();
    }
    rpc_destroy_context(rpc);
    return fh;
  }

  int Lookup(const std::string& dir, const std::string& name, std::string* fh) {
    LOOKUP3args a{};
    std::string d = dir, n = name;
    a.what.dir = Fh(d);
    a.what.name = n.data();
    return Call<LOOKUP3res>([&](Pending* p) { return rpc_nfs3_lookup_async(rpc_, OnReply, &a, p); },
                            [&](LOOKUP3res* r) { Take(r->LOOKUP3res_u.resok.object, fh); });
  }
  int Create(const std::string& dir, const std::string& name, std::string* fh) {
    CREATE3args a{};
    std::string d = dir, n = name;
    a.where.dir = Fh(d);
    a.where.name = n.data();
    a.how.mode = UNCHECKED;
    a.how.createhow3_u.obj_attributes.mode.set_it = 1;
    a.how.createhow3_u.obj_attributes.mode.set_mode3_u.mode = 0644;
    return Call<CREATE3res>([&](Pending* p) { return rpc_nfs3_create_async(rpc_, OnReply, &a, p); },
                            [&](CREATE3res* r) {
                              if (r->CREATE3res_u.resok.obj.handle_follows)
                                Take(r->CREATE3res_u.resok.obj.post_op_fh3_u.handle, fh);
                            });
  }
  int Rename(const std::string& fromDir, const std::string& from, const std::string& toDir, const std::string& to) {
    RENAME3args a{};
    std::string fd = fromDir, f = from, td = toDir, t = to;
    a.from.dir = Fh(fd);
    a.from.name = f.data();
    a.to.dir = Fh(td);
    a.to.name = t.data();
    return Call<RENAME3res>([&](Pending* p) { return rpc_nfs3_rename_async(rpc_, OnReply, &a, p); },
                            [](RENAME3res*) {});
  }
  int Truncate(const std::string& file, std::uint64_t size) {
    SETATTR3args a{};
    std::string f = file;
    a.object = Fh(f);
    a.new_attributes.size.set_it = 1;
    a.new_attributes.size.set_size3_u.size = size;
    return Call<SETATTR3res>([&](Pending* p) { return rpc_nfs3_setattr_async(rpc_, OnReply, &a, p); },
                             [](SETATTR3res*) {});
  }
  int Write(const std::string& file, std::uint64_t offset, const std::string& data) {
    WRITE3args a{};
    std::string f = file, d = data;
    a.file = Fh(f);
    a.offset = offset;
    a.count = static_cast<count3>(d.size());
    a.stable = FILE_SYNC;
    a.data.data_len = static_cast<u_int>(d.size());
    a.data.data_val = d.data();
    return Call<WRITE3res>([&](Pending* p) { return rpc_nfs3_write_async(rpc_, OnReply, &a, p); },
                           [](WRITE3res*) {});
  }

 private:
  struct Pending {
    bool done = false;
    int status = -1;
    std::function<void(void*)> take = [](void*) {};
  };
  static void OnReply(rpc_context*, int status, void* data, void* priv) {
    auto* p = static_cast<Pending*>(priv);
    p->status = status;
    if (status == RPC_STATUS_SUCCESS && data != nullptr) p->take(data);
    p->done = true;
  }
  static bool Wait(rpc_context* rpc, Pending& p) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!p.done) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd fd{rpc_get_fd(rpc), static_cast<short>(rpc_which_events(rpc)), 0};
      if (::poll(&fd, 1, 100) < 0 || rpc_service(rpc, fd.revents) < 0) return false;
    }
    return true;
  }
  static nfs_fh3 Fh(std::string& bytes) {
    nfs_fh3 fh{};
    fh.data.data_len = static_cast<u_int>(bytes.size());
    fh.data.data_val = bytes.data();
    return fh;
  }
  static void Take(const nfs_fh3& from, std::string* to) {
    if (to) *to = std::string(from.data.data_val, from.data.data_len);
  }
  // The reply's status; `ok` reads a successful reply before it is freed.
  template <typename Res, typename Start, typename Ok>
  int Call(Start start, Ok ok) {
    Pending p;
    int nfsStatus = -1;
    p.take = [&](void* data) {
      auto* r = static_cast<Res*>(data);
      nfsStatus = r->status;
      if (r->status == NFS3_OK) ok(r);
    };
    if (start(&p) != 0 || !Wait(rpc_, p)) return -1;
    return nfsStatus;
  }

  rpc_context* rpc_;
};

TEST_F(ZylfsNfs3, ReadOfAPlaceholderFetchesIt) {
  const std::string body = Pattern(200000, 11);
  WriteFile(dir + "/onprem/tree/listed.bin", body);
  WriteFile(dir + "/onprem/tree/small.txt", "read over NFSv3\n");
  std::string err = StartGanesha(kBudget, true);
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url3(dir + "/cache/data/tree"), "v3");
  ASSERT_EQ(c.error(), "") << Logs();
  // The listing makes placeholders of the right size; the reads that follow
  // get the on-prem bytes.
  auto names = c.List("/tree");
  ASSERT_TRUE(names) << c.LastError() << Logs();
  EXPECT_EQ(*names, (std::vector<std::string>{"listed.bin", "small.txt"}));
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {{"/tree/listed.bin", body}, {"/tree/small.txt", "read over NFSv3\n"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto got = c.Read(k.path);
    ASSERT_TRUE(got) << c.LastError() << Logs();
    EXPECT_TRUE(*got == k.want) << got->size() << " bytes, first byte " << (got->empty() ? -1 : int((*got)[0]));
  }
  std::string rec = LocalRecord("/tree/listed.bin");
  ASSERT_EQ(rec.size(), 184u);
  EXPECT_EQ(At<std::uint32_t>(rec, 20), 2u);  // CurrentLocation LOCAL
}

// Eight NFSv3 clients read one uncached file at once. Their reads reach the
// module side by side (no open state orders them): one transfer, and every
// client reads the whole on-prem content.
TEST_F(ZylfsNfs3, ConcurrentReadsFetchOnce) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 29 + i / 8192) % 251);
  WriteFile(dir + "/onprem/tree/shared.bin", big);
  std::string err = StartGanesha(kBudget, true);
  ASSERT_TRUE(err.empty()) << err;
  std::string url = ganesha->Url3(dir + "/cache/data/tree");
  {
    NfsClient c(url, "lister");
    ASSERT_EQ(c.error(), "") << Logs();
    ASSERT_TRUE(c.List("/tree")) << c.LastError();
  }
  std::promise<void> go;
  auto start = go.get_future().share();
  std::vector<std::future<std::optional<std::string>>> readers;
  for (int i = 0; i < 8; ++i)
    readers.push_back(std::async(std::launch::async, [&, i]() -> std::optional<std::string> {
      NfsClient c(url, "reader-" + std::to_string(i));
      if (!c.error().empty()) return std::nullopt;
      start.wait();
      return c.Read("/tree/shared.bin");
    }));
  go.set_value();
  for (auto& r : readers) {
    auto body = r.get();
    ASSERT_TRUE(body) << Logs();
    EXPECT_TRUE(*body == big) << body->size() << " bytes";
  }
  int fetches = 0;
  std::istringstream log(ReadFile(dir + "/client.log"));
  for (std::string line; std::getline(log, line);)
    if (line.find("Calling OnpremRpc.Getfile:") != std::string::npos && line.ends_with("/tree/shared.bin offset 0"))
      ++fetches;
  EXPECT_EQ(fetches, 1);
}

// A v3 WRITE is the first the module sees of a file, too. Into a file that
// the cache knows only as a placeholder it lands on the fetched content, and
// a later read, which would otherwise fetch the file over it, returns what
// was written.
TEST_F(ZylfsNfs3, WriteToAPlaceholderIsKept) {
  WriteFile(dir + "/onprem/tree/notes.txt", "on-prem line one\non-prem line two\n");
  std::string err = StartGanesha(kBudget, true);
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url3(dir + "/cache/data/tree"), "v3-writer");
  ASSERT_EQ(c.error(), "") << Logs();
  ASSERT_TRUE(c.List("/tree")) << c.LastError() << Logs();
  ASSERT_TRUE(c.Write("/tree/notes.txt", 8, "LINE")) << c.LastError() << Logs();
  auto got = c.Read("/tree/notes.txt");
  ASSERT_TRUE(got) << c.LastError() << Logs();
  EXPECT_EQ(*got, "on-prem LINE one\non-prem line two\n");
}

// With write-back on, a v3 write reaches the on-prem file without any
// open or close: at the COMMIT, the host's close of its shared descriptor
// or, at the latest, once the file has rested for the retry period.
TEST_F(ZylfsNfs3, WriteReachesTheOnPremFile) {
  WriteFile(dir + "/onprem/tree/notes.txt", "on-prem line one\non-prem line two\n");
  WriteFile(dir + "/cache/meta/tree/zylvanta.dstat", "h");
  std::string err = StartGanesha(kBudget, true, "Download_Enable = true;", "Writeback_Retry_Ms = 500;");
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url3(dir + "/cache/data/tree"), "v3-writeback");
  ASSERT_EQ(c.error(), "") << Logs();
  ASSERT_TRUE(c.List("/tree")) << c.LastError() << Logs();
  ASSERT_TRUE(c.Write("/tree/notes.txt", 8, "LINE")) << c.LastError() << Logs();
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(dir + "/onprem/tree/notes.txt") == "on-prem LINE one\non-prem line two\n";
  }, std::chrono::seconds(30))) << ReadFile(dir + "/onprem/tree/notes.txt") << Logs();
}

// A client may name a file or a directory by a handle after the daemon has
// forgotten its place (its handle objects were dropped and the place fell
// out of those kept; a restart forgets them all). A change through such a
// handle would stay in the data tree and never reach the on-prem side: it
// is refused as stale, and once a lookup names the objects again the same
// handles change them, and the on-prem side.
TEST_F(ZylfsNfs3, ChangesThroughAHandleWithoutAKnownPlaceAreRefused) {
  WriteFile(dir + "/onprem/tree/notes.txt", "on-prem content\n");
  WriteFile(dir + "/cache/meta/tree/zylvanta.dstat", "h");
  const std::string exportPath = dir + "/cache/data/tree";
  auto start = [&] { return StartGanesha(kBudget, true, "Download_Enable = true;", "Writeback_Retry_Ms = 500;"); };
  std::string err = start();
  ASSERT_TRUE(err.empty()) << err;
  std::string treeFh, fileFh;
  {
    NfsClient c(ganesha->Url3(exportPath), "v3-before");
    ASSERT_EQ(c.error(), "") << Logs();
    ASSERT_EQ(c.Read("/tree/notes.txt").value_or("?"), "on-prem content\n") << c.LastError() << Logs();
    auto root = RawNfs3::MountRoot(exportPath);
    ASSERT_TRUE(root) << Logs();
    RawNfs3 raw(nfs_get_rpc_context(c.Context()));
    ASSERT_EQ(raw.Lookup(*root, "tree", &treeFh), NFS3_OK) << Logs();
    ASSERT_EQ(raw.Lookup(treeFh, "notes.txt", &fileFh), NFS3_OK) << Logs();
  }
  ganesha.reset();
  err = start();
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url3(exportPath), "v3-after");
  ASSERT_EQ(c.error(), "") << Logs();
  RawNfs3 raw(nfs_get_rpc_context(c.Context()));
  std::string newFh;
  EXPECT_EQ(raw.Create(treeFh, "new.txt", &newFh), NFS3ERR_STALE) << Logs();
  EXPECT_EQ(raw.Truncate(fileFh, 3), NFS3ERR_STALE) << Logs();
  EXPECT_EQ(raw.Write(fileFh, 0, "LOST"), NFS3ERR_STALE) << Logs();
  EXPECT_FALSE(fs::exists(dir + "/cache/data/tree/new.txt"));
  EXPECT_EQ(ReadFile(dir + "/cache/data/tree/notes.txt"), "on-prem content\n");

  // Named again by a listing: the same handles work, and reach on-prem.
  ASSERT_TRUE(c.List("/tree")) << c.LastError() << Logs();
  EXPECT_EQ(raw.Create(treeFh, "new.txt", &newFh), NFS3_OK) << Logs();
  EXPECT_EQ(raw.Write(fileFh, 0, "ON-PREM"), NFS3_OK) << Logs();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir + "/onprem/tree/notes.txt") == "ON-PREM content\n"; },
                      std::chrono::seconds(30)))
      << ReadFile(dir + "/onprem/tree/notes.txt") << Logs();
}

// A rename over an existing file replaces it, while a client may still
// hold the replaced file open and by its handle (the open keeps the
// replaced file reachable by that handle). The replaced file has no place
// any more: a change through its handle never reaches the renamed file's
// entry (nor, through it, the on-prem file of that name), while the renamed
// file's own handle writes back under its new name.
TEST_F(ZylfsNfs3, ChangesThroughAFileReplacedByARenameDoNotReachTheRenamedFile) {
  WriteFile(dir + "/onprem/tree/a.txt", "content of a\n");
  WriteFile(dir + "/onprem/tree/b.txt", "content of b, the longer one\n");
  WriteFile(dir + "/cache/meta/tree/zylvanta.dstat", "h");
  const std::string exportPath = dir + "/cache/data/tree";
  std::string err = StartGanesha(kBudget, true, "Download_Enable = true;", "Writeback_Retry_Ms = 500;");
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url3(exportPath), "v3-rename-over");
  ASSERT_EQ(c.error(), "") << Logs();
  ASSERT_EQ(c.Read("/tree/a.txt").value_or("?"), "content of a\n") << c.LastError() << Logs();
  ASSERT_EQ(c.Read("/tree/b.txt").value_or("?"), "content of b, the longer one\n") << c.LastError() << Logs();
  auto root = RawNfs3::MountRoot(exportPath);
  ASSERT_TRUE(root) << Logs();
  RawNfs3 raw(nfs_get_rpc_context(c.Context()));
  std::string treeFh, aFh, bFh;
  ASSERT_EQ(raw.Lookup(*root, "tree", &treeFh), NFS3_OK) << Logs();
  ASSERT_EQ(raw.Lookup(treeFh, "a.txt", &aFh), NFS3_OK) << Logs();
  ASSERT_EQ(raw.Lookup(treeFh, "b.txt", &bFh), NFS3_OK) << Logs();
  // Another client holds b.txt open for writing (an NFSv4 open state).
  NfsClient holder(ganesha->Url("/zyl"), "v4-holder");
  ASSERT_EQ(holder.error(), "") << Logs();
  nfsfh* held = nullptr;
  ASSERT_EQ(nfs_open(holder.Context(), "/tree/b.txt", O_WRONLY, &held), 0) << holder.LastError() << Logs();

  ASSERT_EQ(raw.Rename(treeFh, "a.txt", treeFh, "b.txt"), NFS3_OK) << Logs();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(dir + "/onprem/tree/b.txt") == "content of a\n"; },
                      std::chrono::seconds(30)))
      << ReadFile(dir + "/onprem/tree/b.txt") << Logs();

  // Through the replaced file's handle, without and with its open state:
  // neither the data tree's nor the on-prem b.txt changes.
  EXPECT_EQ(raw.Truncate(bFh, 3), NFS3ERR_STALE) << Logs();
  EXPECT_EQ(ReadFile(dir + "/onprem/tree/b.txt"), "content of a\n") << Logs();
  EXPECT_EQ(raw.Write(bFh, 0, "REPLACED"), NFS3ERR_STALE) << Logs();
  const std::string late = "written late through the replaced file\n";
  (void)nfs_pwrite(holder.Context(), held, 0, late.size(), late.data());
  (void)nfs_close(holder.Context(), held);
  EXPECT_EQ(ReadFile(dir + "/onprem/tree/b.txt"), "content of a\n") << Logs();
  EXPECT_EQ(ReadFile(exportPath + "/b.txt"), "content of a\n") << Logs();

  // The renamed file's handle writes back under its new name.
  EXPECT_EQ(raw.Write(aFh, 0, "CONTENT"), NFS3_OK) << Logs();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(dir + "/onprem/tree/b.txt") == "CONTENT of a\n"; },
                      std::chrono::seconds(30)))
      << ReadFile(dir + "/onprem/tree/b.txt") << Logs();
  EXPECT_FALSE(fs::exists(dir + "/onprem/tree/a.txt"));
}

}  // namespace
