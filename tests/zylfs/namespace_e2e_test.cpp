// Namespace, attribute and lock changes through the whole chain: libnfs
// NFSv4 clients, Debian's NFS daemon with the module, zyld and zylc serving
// the on-prem tree. What a client changes under the write-back marker is
// seen in the on-prem tree; locks taken under lock sync are held on the
// on-prem file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>
// (the raw interface after the main one, which defines its linkage macro)
#include <nfsc/libnfs-raw-nfs4.h>
#include <nfsc/libnfs-raw.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/zylfs/chain.h"
#include "tests/zylfs/nfsclient.h"

namespace {
using namespace zylfstest;

std::string Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return buf;
}

// Sets the size of the file at the pseudo path (its names from the root)
// with one SETATTR under the anonymous stateid: a truncation that no open
// state carries. libnfs truncates through an open, so the request is made
// raw. 0, or -1 with why set.
int TruncateWithoutState(NfsClient& c, const std::vector<std::string>& names, std::uint64_t size, std::string& why) {
  nfs_context* n = c.Context();
  std::vector<nfs_argop4> ops(names.size() + 2);
  ops[0].argop = OP_PUTROOTFH;
  for (size_t i = 0; i < names.size(); ++i) {
    ops[i + 1].argop = OP_LOOKUP;
    auto& name = ops[i + 1].nfs_argop4_u.oplookup.objname;
    name.utf8string_len = static_cast<u_int>(names[i].size());
    name.utf8string_val = const_cast<char*>(names[i].data());
  }
  uint32_t mask = 1u << FATTR4_SIZE;
  char value[8];
  for (int i = 0; i < 8; ++i) value[i] = static_cast<char>(size >> (56 - 8 * i));
  nfs_argop4& set = ops.back();
  set.argop = OP_SETATTR;
  set.nfs_argop4_u.opsetattr.stateid = {};  // anonymous
  set.nfs_argop4_u.opsetattr.obj_attributes.attrmask = {1, &mask};
  set.nfs_argop4_u.opsetattr.obj_attributes.attr_vals = {8, value};
  COMPOUND4args args{};
  args.argarray.argarray_len = static_cast<u_int>(ops.size());
  args.argarray.argarray_val = ops.data();

  struct Done {
    bool done = false;
    int status = -1;
    std::string why;
  } d;
  auto cb = [](rpc_context*, int status, void* data, void* priv) {
    auto* out = static_cast<Done*>(priv);
    out->done = true;
    if (status != RPC_STATUS_SUCCESS) {
      out->why = "rpc status " + std::to_string(status);
      return;
    }
    auto* res = static_cast<COMPOUND4res*>(data);
    out->status = res->status;
    if (res->status != NFS4_OK) out->why = "nfs status " + std::to_string(res->status);
  };
  if (rpc_nfs4_compound_async(nfs_get_rpc_context(n), cb, &args, &d) != 0) {
    why = "could not send";
    return -1;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!d.done && std::chrono::steady_clock::now() < until) {
    pollfd p{nfs_get_fd(n), static_cast<short>(nfs_which_events(n)), 0};
    if (::poll(&p, 1, 100) < 0) break;
    if (nfs_service(n, p.revents) < 0) break;
  }
  why = d.done ? d.why : "no answer";
  return d.done && d.status == NFS4_OK ? 0 : -1;
}

// Each change made through the export is made on the on-prem tree too:
// files and directories renamed, a file removed, a directory made, a
// symbolic link put under the write-through marker (and only recorded under
// the write-back marker alone), a mode changed, a file truncated without an
// open state (one truncated under an open state changes only in the cache),
// times set.
TEST_F(ZylfsChain, NamespaceAndAttributeChangesReachOnprem) {
  std::string on = dir + "/onprem/tree";
  WriteFile(on + "/a.txt", "alpha\n");
  WriteFile(on + "/c.txt", "to be removed\n");
  WriteFile(on + "/m.txt", "mode\n");
  WriteFile(on + "/t.txt", "0123456789");
  WriteFile(on + "/u.txt", "times\n");
  WriteFile(on + "/sub/x.txt", "inside\n");
  WriteFile(on + "/wt/keep.txt", "streamed dir\n");
  ASSERT_EQ(::chmod((on + "/m.txt").c_str(), 0644), 0);
  WriteFile(dir + "/cache/meta/tree/zylvanta.dstat", "");
  WriteFile(dir + "/cache/meta/tree/wt/zylvanta.tstat", "");
  std::string err = StartGanesha(kBudget, false, "Download_Enable = true;");
  ASSERT_TRUE(err.empty()) << err;

  NfsClient c(ganesha->Url("/zyl"), "ns-client");
  ASSERT_TRUE(c.error().empty()) << c.error() << Logs();
  nfs_context* n = c.Context();
  // The client looks every name up before it changes it, as a program
  // working on the files would.
  for (std::string p : {"/tree/a.txt", "/tree/c.txt", "/tree/m.txt", "/tree/t.txt", "/tree/u.txt", "/tree/sub",
                        "/tree/wt"}) {
    nfs_stat_64 st{};
    ASSERT_EQ(c.Lstat(p, st), 0) << p << ": " << c.LastError() << Logs();
  }

  struct timeval tv[2] = {{1600000000, 0}, {1600000100, 0}};
  struct Step {
    const char* name;
    std::function<int()> act;
    std::function<bool()> seen;  // on the on-prem side
  } steps[] = {
      {"rename file", [&] { return nfs_rename(n, "/tree/a.txt", "/tree/b.txt"); },
       [&] { return ReadFile(on + "/b.txt") == "alpha\n" && !fs::exists(on + "/a.txt"); }},
      {"rename directory", [&] { return nfs_rename(n, "/tree/sub", "/tree/sub2"); },
       [&] { return ReadFile(on + "/sub2/x.txt") == "inside\n" && !fs::exists(on + "/sub"); }},
      {"unlink", [&] { return nfs_unlink(n, "/tree/c.txt"); }, [&] { return !fs::exists(on + "/c.txt"); }},
      {"mkdir", [&] { return nfs_mkdir(n, "/tree/made"); }, [&] { return fs::is_directory(on + "/made"); }},
      {"symlink under write-through", [&] { return nfs_symlink(n, "keep.txt", "/tree/wt/ln"); },
       [&] { return fs::is_symlink(on + "/wt/ln") && fs::read_symlink(on + "/wt/ln") == "keep.txt"; }},
      {"chmod", [&] { return nfs_chmod(n, "/tree/m.txt", 0600); }, [&] { return Mode(on + "/m.txt") == "600"; }},
      {"truncate without an open state",
       [&] {
         std::string why;
         int r = TruncateWithoutState(c, {"zyl", "tree", "t.txt"}, 3, why);
         EXPECT_EQ(r, 0) << why;
         return r;
       },
       [&] { return ReadFile(on + "/t.txt") == "012"; }},
      {"utimes", [&] { return nfs_utimes(n, "/tree/u.txt", tv); },
       [&] {
         struct stat st {};
         return ::stat((on + "/u.txt").c_str(), &st) == 0 && st.st_mtim.tv_sec == 1600000100 &&
                st.st_atim.tv_sec == 1600000000;
       }},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(s.act(), 0) << c.LastError() << Logs();
    EXPECT_TRUE(s.seen()) << Logs();
  }

  // libnfs truncates through an open: a size change that an open state
  // carries changes the cache, and reaches the on-prem side only as the
  // written-back file when that open closes.
  ASSERT_EQ(nfs_truncate(n, "/tree/t.txt", 1), 0) << c.LastError();
  EXPECT_EQ(ReadFile(dir + "/cache/data/tree/t.txt"), "0");
  EXPECT_EQ(ReadFile(on + "/t.txt"), "0") << Logs();

  // Under the write-back marker alone a symbolic link is only recorded.
  ASSERT_EQ(nfs_symlink(n, "b.txt", "/tree/ln"), 0) << c.LastError();
  EXPECT_FALSE(fs::exists(fs::symlink_status(on + "/ln"))) << Logs();
  std::string rec = Record("/tree/ln");
  ASSERT_EQ(rec.size(), 184u) << Logs();
  EXPECT_EQ(At<std::int32_t>(rec, 32), 1);  // RemoteSync
  // The renamed entries' records moved with them.
  EXPECT_EQ(Record("/tree/b.txt").size(), 184u);
  EXPECT_EQ(Record("/tree/a.txt").size(), 0u);
  EXPECT_EQ(Record("/tree/sub2").size(), 184u);
}

// The export's root object is the data root, the served directory's
// parent: no change a client asks for there, nor a rename or link across
// the served directory's edge, reaches the on-prem entries beside it, and
// the served directory itself is not renamed.
TEST_F(ZylfsChain, ChangesOutsideTheServedDirectoryAreRefused) {
  std::string on = dir + "/onprem";
  WriteFile(on + "/tree/victim.txt", "victim\n");
  WriteFile(on + "/secret/key.txt", "secret\n");
  WriteFile(dir + "/cache/meta/tree/zylvanta.dstat", "");
  // A directory of the data root named like an on-prem one beside the
  // served directory (what a client's mkdir there would leave).
  fs::create_directories(dir + "/cache/data/secret");
  std::string err = StartGanesha(kBudget, false, "Download_Enable = true;");
  ASSERT_TRUE(err.empty()) << err;

  NfsClient c(ganesha->Url("/zyl"), "confined");
  ASSERT_TRUE(c.error().empty()) << c.error() << Logs();
  nfs_context* n = c.Context();
  nfs_stat_64 st{};
  ASSERT_EQ(c.Lstat("/tree/victim.txt", st), 0) << c.LastError() << Logs();
  ASSERT_EQ(c.Lstat("/secret", st), 0) << c.LastError() << Logs();

  struct Step {
    const char* name;
    std::function<int()> act;
  } steps[] = {
      {"rename out of the served directory", [&] { return nfs_rename(n, "/tree/victim.txt", "/victim_moved.txt"); }},
      {"rename into the served directory", [&] { return nfs_rename(n, "/secret", "/tree/loot"); }},
      {"rename of the served directory", [&] { return nfs_rename(n, "/tree", "/tree_moved"); }},
      {"hard link out of the served directory", [&] { return nfs_link(n, "/tree/victim.txt", "/hard.txt"); }},
      {"mkdir beside the served directory", [&] { return nfs_mkdir(n, "/made"); }},
      {"create beside the served directory",
       [&] {
         nfsfh* fh = nullptr;
         int r = nfs_create(n, "/new.txt", O_WRONLY | O_CREAT, 0644, &fh);
         if (r == 0) nfs_close(n, fh);
         return r;
       }},
      {"rmdir beside the served directory", [&] { return nfs_rmdir(n, "/secret"); }},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_NE(s.act(), 0) << Logs();
  }
  EXPECT_EQ(ReadFile(on + "/tree/victim.txt"), "victim\n");
  EXPECT_EQ(ReadFile(on + "/secret/key.txt"), "secret\n");
  for (const char* gone : {"/victim_moved.txt", "/tree/loot", "/tree_moved", "/hard.txt", "/made", "/new.txt"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(on + gone))) << gone;
  EXPECT_EQ(c.Read("/tree/victim.txt").value_or("?"), "victim\n") << Logs();
  // Inside the served directory the same changes still go through.
  ASSERT_EQ(nfs_rename(n, "/tree/victim.txt", "/tree/moved.txt"), 0) << c.LastError() << Logs();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(on + "/tree/moved.txt") == "victim\n"; }, std::chrono::seconds(10))) << Logs();
}

// Names a client gives new entries that the cache's layout cannot hold are
// refused when the entry is made, never answered with success for a file
// that would not be written back or a directory that would be read as a
// marker: a directory named like a marker (made so or renamed so), a name
// whose record name would be too long, a directory X.stat beside a file X
// and a file Y beside a directory Y.stat. Files and links named like a
// marker stay allowed.
TEST_F(ZylfsChain, NamesTheCacheCannotHoldAreRefused) {
  std::string on = dir + "/onprem/tree";
  WriteFile(on + "/vdir/a.txt", "content of a\n");
  fs::create_directories(on + "/vdir/sub");
  WriteFile(dir + "/cache/meta/tree/zylvanta.dstat", "");
  std::string err = StartGanesha(kBudget, false, "Download_Enable = true;");
  ASSERT_TRUE(err.empty()) << err;

  NfsClient c(ganesha->Url("/zyl"), "namer");
  ASSERT_TRUE(c.error().empty()) << c.error() << Logs();
  nfs_context* n = c.Context();
  nfs_stat_64 st{};
  ASSERT_EQ(c.Lstat("/tree/vdir/a.txt", st), 0) << c.LastError() << Logs();
  ASSERT_EQ(c.Lstat("/tree/vdir/sub", st), 0) << c.LastError() << Logs();
  auto create = [&](const std::string& path) {
    nfsfh* fh = nullptr;
    int r = nfs_create(n, path.c_str(), O_WRONLY | O_CREAT, 0644, &fh);
    if (r == 0) {
      r = nfs_pwrite(n, fh, 0, 5, "data\n") == 5 ? 0 : -EIO;
      if (nfs_close(n, fh) != 0 && r == 0) r = -EIO;
    }
    return r;
  };
  const std::string longName = "/tree/" + std::string(252, 'n');
  struct Step {
    const char* name;
    std::function<int()> act;
    bool allowed;
  } steps[] = {
      {"mkdir named like a marker", [&] { return nfs_mkdir(n, "/tree/vdir/zylvanta.nstat"); }, false},
      {"directory renamed like a marker", [&] { return nfs_rename(n, "/tree/vdir/sub", "/tree/vdir/zylvanta.mstat"); },
       false},
      {"file named like a marker", [&] { return create("/tree/zylvanta.tstat"); }, true},
      {"symbolic link named like a marker", [&] { return nfs_symlink(n, "a.txt", "/tree/vdir/zylvanta.sstat"); },
       true},
      {"name whose record name is too long", [&] { return create(longName); }, false},
      {"file X", [&] { return create("/tree/X"); }, true},
      {"directory X.stat beside the file X", [&] { return nfs_mkdir(n, "/tree/X.stat"); }, false},
      {"directory Y.stat", [&] { return nfs_mkdir(n, "/tree/Y.stat"); }, true},
      {"file Y beside the directory Y.stat", [&] { return create("/tree/Y"); }, false},
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.name);
    int r = s.act();
    if (s.allowed)
      EXPECT_EQ(r, 0) << c.LastError() << Logs();
    else
      EXPECT_LT(r, 0) << Logs();
  }
  EXPECT_EQ(c.Read("/tree/vdir/a.txt").value_or("?"), "content of a\n") << Logs();
  auto names = c.List("/tree/vdir");
  ASSERT_TRUE(names) << c.LastError();
  for (const auto& name : *names) EXPECT_FALSE(name == "zylvanta.nstat" || name == "zylvanta.mstat") << name;
  EXPECT_TRUE(fs::is_directory(on + "/vdir/sub"));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(on + "/X") == "data\n"; }, std::chrono::seconds(10))) << Logs();
  EXPECT_FALSE(fs::exists(on + "/X.stat"));
  EXPECT_FALSE(fs::exists(on + "/Y"));
  EXPECT_FALSE(fs::exists(on + longName.substr(5)));
}

// An on-prem file swapped for a symbolic link after the export listed it
// is never read through the link: the content served is never that of the
// link's target, here a file beside the served directory.
TEST_F(ZylfsChain, FileSwappedForALinkIsNotFollowed) {
  std::string on = dir + "/onprem";
  WriteFile(on + "/tree/swapped.txt", "listed content\n");
  WriteFile(on + "/outside.txt", "beside the served directory\n");
  std::string err = StartGanesha(kBudget);
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url("/zyl"), "reader");
  ASSERT_TRUE(c.error().empty()) << c.error() << Logs();
  ASSERT_EQ(c.List("/tree").value_or(std::vector<std::string>{}), std::vector<std::string>{"swapped.txt"})
      << Logs();
  fs::remove(on + "/tree/swapped.txt");
  fs::create_symlink(on + "/outside.txt", on + "/tree/swapped.txt");
  auto body = c.Read("/tree/swapped.txt");
  EXPECT_NE(body.value_or(""), "beside the served directory\n") << Logs();
  EXPECT_EQ(ReadFile(dir + "/cache/data/tree/swapped.txt").find("beside"), std::string::npos);
}

// The range [start, start+len) of the on-prem file as a program there sees
// it: the lock type that covers it (F_UNLCK: none), and the holder's range.
struct Seen {
  short type;
  off_t start, len;
};
Seen OnpremLock(const std::string& path, off_t start, off_t len) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {-1, 0, 0};
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  int r = ::fcntl(fd, F_OFD_GETLK, &fl);
  ::close(fd);
  if (r != 0) return {-1, 0, 0};
  return {fl.l_type, fl.l_start, fl.l_len};
}

int NfsLock(NfsClient& c, nfsfh* fh, int type, off_t start, off_t len) {
  struct nfs4_flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<std::uint64_t>(start);
  fl.l_len = static_cast<std::uint64_t>(len);
  return nfs_fcntl(c.Context(), fh, NFS4_F_SETLK, &fl);
}

// Under lock sync a client's lock is held on the on-prem file; another
// client's conflicting lock is refused by the host; an unlock releases the
// on-prem lock; a lock that a program holds on the on-prem file
// is reported to an NFS lock test over exactly its range.
TEST_F(ZylfsChain, LocksAreHeldOnTheOnpremFile) {
  std::string on = dir + "/onprem/tree/lk.bin";
  WriteFile(on, std::string(100, 'l'));
  WriteFile(dir + "/cache/meta/tree/zylvanta.dstat", "");
  WriteFile(dir + "/cache/meta/tree/zylvanta.sstat", "");
  std::string err = StartGanesha(kBudget, false, "Download_Enable = true; Sync_Enable = true;");
  ASSERT_TRUE(err.empty()) << err;

  auto a = std::make_unique<NfsClient>(ganesha->Url("/zyl"), "lock-a");
  ASSERT_TRUE(a->error().empty()) << a->error() << Logs();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(a->Context(), "/tree/lk.bin", O_RDWR, &fh), 0) << a->LastError() << Logs();
  ASSERT_EQ(NfsLock(*a, fh, F_WRLCK, 0, 10), 0) << a->LastError() << Logs();
  Seen s = OnpremLock(on, 0, 100);
  EXPECT_EQ(s.type, F_WRLCK) << Logs();
  EXPECT_EQ(s.start, 0);
  EXPECT_EQ(s.len, 10);

  {
    NfsClient b(ganesha->Url("/zyl"), "lock-b");
    ASSERT_TRUE(b.error().empty()) << b.error();
    nfsfh* bfh = nullptr;
    ASSERT_EQ(nfs_open(b.Context(), "/tree/lk.bin", O_RDWR, &bfh), 0) << b.LastError();
    EXPECT_NE(NfsLock(b, bfh, F_WRLCK, 5, 10), 0) << "a conflicting lock was granted";
    // A denied lock leaves this context's sequence out of step: it is
    // dropped, not reused.
  }

  ASSERT_EQ(NfsLock(*a, fh, F_UNLCK, 0, 10), 0) << a->LastError() << Logs();
  EXPECT_EQ(OnpremLock(on, 0, 100).type, F_UNLCK) << Logs();
  // (libnfs 4.0 answers every later lock or close of this open with a
  // sequence error, so the release at close is not driven from here.)
  a.reset();

  // A program on the on-prem side holds bytes 40..49.
  int hold = ::open(on.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hold, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 40;
  fl.l_len = 10;
  ASSERT_EQ(::fcntl(hold, F_OFD_SETLK, &fl), 0);
  struct Probe {
    off_t at;
    bool denied;
  } probes[] = {{39, false}, {40, true}, {49, true}, {50, false}};
  int round = 0;
  for (const auto& p : probes) {
    SCOPED_TRACE(p.at);
    NfsClient t(ganesha->Url("/zyl"), "lock-test-" + std::to_string(round++));
    ASSERT_TRUE(t.error().empty()) << t.error();
    nfsfh* tfh = nullptr;
    ASSERT_EQ(nfs_open(t.Context(), "/tree/lk.bin", O_RDWR, &tfh), 0) << t.LastError();
    std::uint64_t cur = 0;
    ASSERT_EQ(nfs_lseek(t.Context(), tfh, p.at, SEEK_SET, &cur), 0);
    int r = nfs_lockf(t.Context(), tfh, NFS4_F_TEST, 1);
    EXPECT_EQ(r != 0, p.denied) << r << Logs();
  }
  ::close(hold);
}

}  // namespace
