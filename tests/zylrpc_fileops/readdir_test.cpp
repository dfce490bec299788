// Directory listings: order, batches, entries left out, failures, and the
// mount-point probe of the on-prem side.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/zylrpc/fileops.h"
#include "tests/support/peers.h"
#include "tests/zylrpc_fileops/helpers.h"

using namespace fopstest;
using zylrpc::FileInfoWithLink;
using zylrpc::Incoming;
using zylrpc::Outgoing;

namespace {

std::vector<FileInfoWithLink> Entries(const Outgoing& o) {
  std::vector<FileInfoWithLink> v;
  EXPECT_FALSE(zjson::Unmarshal(o.Data.str(), v)) << o.Data.str().substr(0, 200);
  return v;
}

std::vector<std::string> Names(const std::vector<FileInfoWithLink>& v) {
  std::vector<std::string> n;
  for (const auto& e : v) n.push_back(e.Fileinfo.Name);
  return n;
}

Collect List(const std::string& dir, bool onprem = false, std::string passthrough = {}) {
  Collect c;
  birpc::Stream<Outgoing> s(c);
  auto err = zylrpc::impl::Readdir(Req(dir, {}, 0, std::move(passthrough)), s, onprem);
  EXPECT_FALSE(err) << err.text();
  return c;
}

}  // namespace

TEST(Readdir, OrderLinksAndEmpty) {
  TempDir t;
  fs::create_directory(t / "empty");
  auto c = List(t / "empty");
  EXPECT_TRUE(c.parts.empty());
  ASSERT_TRUE(c.final);
  EXPECT_EQ(c.final->Data.str(), "[]");
  EXPECT_EQ(c.final->Error, 0);

  fs::create_directory(t / "d");
  for (auto n : {"b", "a", "B"}) WriteFile(t / ("d/" + std::string(n)), "x");
  fs::create_directory(t / "d/sub");
  fs::create_directory_symlink(t / "d/sub", t / "d/link");
  fs::create_directory_symlink(t / "d", t / "dlink");

  // The passthrough is the directory against which link targets are read.
  c = List(t / "d", false, t / "d");
  ASSERT_TRUE(c.final);
  auto v = Entries(*c.final);
  EXPECT_EQ(Names(v), (std::vector<std::string>{"B", "a", "b", "link", "sub"}));
  EXPECT_TRUE(v[3].Fileinfo.Mode & zylrpc::mode::Symlink) << "a link is listed as itself";
  EXPECT_FALSE(v[3].Fileinfo.IsDir);
  EXPECT_EQ(v[3].TargetLink, t / "d/sub");
  EXPECT_TRUE(v[4].Fileinfo.IsDir);
  EXPECT_EQ(v[0].TargetLink, "");

  // A requested path that is a link to a directory lists that directory.
  c = List(t / "dlink");
  ASSERT_TRUE(c.final);
  EXPECT_EQ(Names(Entries(*c.final)).size(), 5u);
}

TEST(Readdir, MissingOrNotADirectoryIsAFailure) {
  TempDir t;
  WriteFile(t / "file", "x");
  for (const auto& p : {t / "missing", t / "file"}) {
    auto c = List(p);
    ASSERT_TRUE(c.final) << p;
    EXPECT_EQ(c.final->Error, 22) << p;
    EXPECT_EQ(c.final->Message.rfind("ERROR: rpc Readdir failed OnPrem Client : open " + p + ": ", 0), 0u)
        << c.final->Message;
    EXPECT_TRUE(c.final->Data.empty());
  }
}

TEST(Readdir, UnreadableDirectoriesAreLeftOutOrRefused) {
  TempDir t;
  fs::create_directories(t / "d/closed");
  fs::create_directories(t / "d/open");
  WriteFile(t / "d/f", "x");
  ::chmod((t / "d/closed").c_str(), 0);
  ::chmod(t.path().c_str(), 0755);
  passwd* nobody = ::getpwnam("nobody");
  if (::getuid() != 0 || !nobody) {
    if (::getuid() == 0) GTEST_SKIP() << "no user nobody";
  }
  ::chmod((t / "d/f").c_str(), 0604);
  // The parent has described entries as itself already: the child, once it
  // is another user, must not be served with the parent's identity.
  {
    Collect warm;
    birpc::Stream<Outgoing> ws(warm);
    (void)zylrpc::impl::Readdir(Req(t / "d"), ws, false);  // only warms the descriptions
  }
  // Root reads any directory: list as nobody in a child.
  auto r = RunInChild([&](int fd) {
    if (::getuid() == 0 && (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)) ::_exit(3);
    Collect c;
    birpc::Stream<Outgoing> s(c);
    (void)zylrpc::impl::Readdir(Req(t / "d"), s, false);  // its answer is the stream's final message
    std::string out;
    if (c.final) {
      std::vector<FileInfoWithLink> v;
      (void)zjson::Unmarshal(c.final->Data.str(), v);  // a bad list shows as missing names in out
      for (auto& e : v) {
        out += e.Fileinfo.Name + ",";
        // Others' bits are what nobody may do with root's file.
        if (e.Fileinfo.Name == "f") out += fmt::format("{:o},", e.Fileinfo.Stat ? e.Fileinfo.Stat->Mode & 0777 : 0u);
      }
    }
    // The closed directory itself is refused as the calling side expects.
    Collect closed;
    birpc::Stream<Outgoing> cs(closed);
    (void)zylrpc::impl::Readdir(Req(t / "d/closed"), cs, false);  // the refusal is read from the final message
    if (closed.final) out += "|" + std::to_string(closed.final->Error);
    (void)!::write(fd, out.data(), out.size());
  });
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0);
  EXPECT_EQ(r.out, ::getuid() == 0 ? "f,404,open,|30000" : "f,604,open,|30000");
}

TEST(MountProbe, MountListMatchesTheWholeField) {
  const std::string out =
      "proc on /proc type proc (rw)\n"
      "/dev/sda1 on /data2 type ext4 (rw)\n"
      "/dev/sda2 on /data/sub type ext4 (rw)\n"
      "server:/x on /mnt/with\\040blank type nfs (rw)\n"
      "tmpfs on /odd type name type tmpfs (rw)\n";
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/proc", true},         {"/proc/", true},          {"/data", false}, {"/data2", true},
      {"/data/sub", true},     {"/mnt/with blank", true}, {"/mnt/with", false},
      {"/odd type name", true}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zylrpc::MountListHas(out, c.path), c.want) << c.path;
}

TEST(MountProbe, ProgramsGetTheirArgumentsSafely) {
  TempDir t;
  // findmnt stand-in: records its arguments; "mounted" only for .../mnt.
  WriteScript(t / "findmnt", "printf '%s\\n' \"$@\" > " + t / "args" + "\n[ \"$2\" = \"" + t / "mnt" +
                                 "\" ] && exit 0\nexit 1\n");
  zylrpc::SetMountProbeProgramsForTest(zylrpc::MountProbePrograms{t / "findmnt", t / "mount"});
  EXPECT_TRUE(zylrpc::IsMountPoint(t / "mnt"));
  EXPECT_FALSE(zylrpc::IsMountPoint("-mnt"));
  EXPECT_EQ(ReadFile(t / "args"), "--\n-mnt\n") << "the path comes after --";

  // Without findmnt: the mount listing decides.
  WriteScript(t / "mount", "echo 'dev on /srv/data type ext4 (rw)'\n");
  zylrpc::SetMountProbeProgramsForTest(zylrpc::MountProbePrograms{t / "no-findmnt", t / "mount"});
  EXPECT_TRUE(zylrpc::IsMountPoint("/srv/data"));
  EXPECT_FALSE(zylrpc::IsMountPoint("/srv"));
  // Neither program: not a mount point.
  zylrpc::SetMountProbeProgramsForTest(zylrpc::MountProbePrograms{t / "no-findmnt", t / "no-mount"});
  EXPECT_FALSE(zylrpc::IsMountPoint("/srv/data"));
  zylrpc::SetMountProbeProgramsForTest(std::nullopt);
}

// Without programs set for a test, the kernel answers (no program run per
// listed directory); bind mounts count as it says.
TEST(MountProbe, KernelAnswersWithoutPrograms) {
  zylrpc::SetMountProbeProgramsForTest(std::nullopt);
  TempDir t;
  fs::create_directory(t / "dir");
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {"/", true}, {"/proc", true}, {"/proc/", true}, {"/proc/self", false},
      {t / "dir", false}, {t / "missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zylrpc::IsMountPoint(c.path), c.want) << c.path;
  if (::getuid() == 0 && ::mount("tmpfs", (t / "dir").c_str(), "tmpfs", 0, nullptr) == 0) {
    EXPECT_TRUE(zylrpc::IsMountPoint(t / "dir"));
    EXPECT_TRUE(zylrpc::IsMountPoint(t / "dir/"));
    ::umount2((t / "dir").c_str(), MNT_DETACH);
  }
}

// A mount point that the kernel will not look at for this process (a
// directory on the way is closed to it) is still one, as the programs find
// it by its name in the mount table.
TEST(MountProbe, UnreachableMountPointIsOneStill) {
  zylrpc::SetMountProbeProgramsForTest(std::nullopt);
  if (::getuid() != 0) GTEST_SKIP() << "needs root to mount";
  TempDir t;
  fs::create_directories(t / "closed/m");
  fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(t / "closed", fs::perms::owner_all);
  const std::string m = t / "closed/m";
  if (::mount("tmpfs", m.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "no tmpfs mount";
  ASSERT_EQ(::setegid(65534), 0);
  ASSERT_EQ(::seteuid(65534), 0);
  struct stat st {};
  const bool closed = ::stat(m.c_str(), &st) != 0 && errno == EACCES;
  const bool got = zylrpc::IsMountPoint(m);
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_EQ(::setegid(0), 0);
  ::umount2(m.c_str(), MNT_DETACH);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(got);
}

// Through two endpoints and the relay.
TEST(ReaddirWire, BigListingInPartsAndMountPointRefusedOnPremOnly) {
  TempDir t;
  const std::string big = t / "big";
  fs::create_directory(big);
  constexpr int kFiles = 120000;
  for (int i = 0; i < kFiles; ++i) {
    int fd = ::open((big + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  fs::create_directory(t / "mnt");
  WriteScript(t / "findmnt", "[ \"$2\" = \"" + t / "mnt" + "\" ] && exit 0\nexit 1\n");
  zylrpc::SetMountProbeProgramsForTest(zylrpc::MountProbePrograms{t / "findmnt", t / "mount"});

  testsupport::PeerPair pair(ServiceRegistry(true), ServiceRegistry(false));

  auto collect = [](birpc::Endpoint& ep, const std::string& fn, const std::string& dir) {
    Incoming in;
    in.Message = dir;
    auto call = ep.CallMulti(fn, in);
    std::vector<birpc::Reply> parts;
    while (auto p = call->Recv()) parts.push_back(std::move(*p));
    return parts;
  };

  auto parts = collect(*pair.cloud->ep, "OnpremRpc.Readdir", big);
  ASSERT_EQ(parts.size(), 3u);
  std::vector<std::string> all;
  std::vector<size_t> sizes;
  for (const auto& p : parts) {
    Outgoing o;
    ASSERT_FALSE(p.Decode(o));
    EXPECT_EQ(o.Error, 0);
    auto names = Names(Entries(o));
    sizes.push_back(names.size());
    all.insert(all.end(), names.begin(), names.end());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{50000, 50000, 20000}));
  EXPECT_EQ(parts.back().More, -1);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(all.front(), "0");
  EXPECT_EQ(all[1], "1");
  EXPECT_EQ(all[2], "10");

  parts = collect(*pair.cloud->ep, "OnpremRpc.Readdir", t / "mnt");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].Err.text(), "ERR_SLOPPY_AUTOMOUNTPATH");

  parts = collect(*pair.onprem->ep, "OffpremRpc.Readdir", t / "mnt");
  ASSERT_EQ(parts.size(), 1u);
  Outgoing o;
  ASSERT_FALSE(parts[0].Decode(o));
  EXPECT_EQ(o.Data.str(), "[]");
  zylrpc::SetMountProbeProgramsForTest(std::nullopt);
}
