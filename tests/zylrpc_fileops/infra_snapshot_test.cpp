// UpdateInfra, Getautofs and the snapshot bridge.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/zylrpc/fileops.h"
#include "app/zylrpc/snapshot_c.h"
#include "tests/support/peers.h"
#include "tests/zylrpc_fileops/helpers.h"

using namespace fopstest;
using zylrpc::Outgoing;
namespace impl = zylrpc::impl;

TEST(UpdateInfra, ReplacesTheFileWhole) {
  TempDir t;
  const std::string infra = t / "infra";
  zylrpc::SetInfraPathForTest(infra);
  WriteFile(infra, std::string(5000, 'o'));
  ::chmod(infra.c_str(), 0600);

  Outgoing out;
  ASSERT_FALSE(impl::UpdateInfra(Req("", "0123456789"), out));
  EXPECT_EQ(out.Error, 0);
  EXPECT_EQ(ReadFile(infra), "0123456789");
  struct stat st {};
  ::stat(infra.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "mode unchanged";

  ASSERT_FALSE(impl::UpdateInfra(Req("", ""), out));
  EXPECT_EQ(ReadFile(infra), "");

  // A failed update changes nothing and leaves no temporary file.
  fs::remove(infra);
  fs::create_directory(infra);
  WriteFile(infra + "/keep", "k");
  auto err = impl::UpdateInfra(Req("", "new"), out);
  EXPECT_EQ(err.text(), "ERROR: writing file");
  EXPECT_EQ(ReadFile(infra + "/keep"), "k");
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(t.path())) ++n;
  EXPECT_EQ(n, 1);

  zylrpc::SetInfraPathForTest(t / "no/dir/infra");
  EXPECT_EQ(impl::UpdateInfra(Req("", "x"), out).text(), "ERROR: writing file");
  zylrpc::SetInfraPathForTest(std::nullopt);
}

TEST(Getautofs, AnswersOneOrZero) {
  Outgoing out;
  ASSERT_FALSE(impl::Getautofs(Req(""), out));
  EXPECT_EQ(out.Error, -1);
  EXPECT_EQ(out.Message, "Empty directory name");
  EXPECT_TRUE(out.Data.nil());

  TempDir t;
  WriteScript(t / "findmnt", "[ \"$2\" = /mnt/x ]\n");
  zylrpc::SetMountProbeProgramsForTest(zylrpc::MountProbePrograms{t / "findmnt", t / "mount"});
  for (auto [path, want] : {std::pair{"/mnt/x", "1"}, std::pair{"/mnt/y", "0"}}) {
    out = {};
    ASSERT_FALSE(impl::Getautofs(Req(path), out));
    EXPECT_EQ(out.Error, 0);
    EXPECT_EQ(out.Message, path);
    EXPECT_EQ(out.Data.str(), want) << path;
  }
  zylrpc::SetMountProbeProgramsForTest(std::nullopt);
  if (fs::exists("/bin/findmnt")) {
    out = {};
    ASSERT_FALSE(impl::Getautofs(Req("/"), out));
    EXPECT_EQ(out.Data.str(), "1");
    ASSERT_FALSE(impl::Getautofs(Req(t.path()), out));
    EXPECT_EQ(out.Data.str(), "0");
  }
}

namespace {

std::vector<std::string> seen;
int seenSize = 0;
int fakeResult = 0;

int FakeRoutine(struct Snapshot* r, int size, char* out, char* err) {
  seenSize = size;
  seen = {r->mount_point,    r->paths,          r->upload_filter,  r->download_filter, r->upload_depth,
          r->download_depth, r->sync_depth,     r->hybrid_depth,   r->upload_include,  r->upload_exclude,
          r->download_include, r->download_exclude, r->hybrid_include, r->hybrid_exclude, r->reset_log_tag,
          r->stream_depth};
  std::snprintf(out, static_cast<size_t>(size), "Snapshot time set <%s> ", r->mount_point);
  std::snprintf(err, static_cast<size_t>(size), "%s", fakeResult ? "lookup_export failed for /x" : "");
  return fakeResult;
}

std::vector<std::string> Sixteen() {
  std::vector<std::string> v;
  for (int i = 1; i <= 16; ++i) v.push_back("s" + std::to_string(i));
  return v;
}

}  // namespace

TEST(Snapshot, HandsSixteenStringsInOrder) {
  zyl_register_snapshot_routine(FakeRoutine);
  auto args = Sixteen();
  args.push_back("ignored");
  Outgoing out;
  ASSERT_FALSE(impl::Snapshot(Req("msg", zjson::Marshal(args)), out));
  EXPECT_EQ(seen, Sixteen());
  EXPECT_EQ(seenSize, 131072);
  EXPECT_EQ(out.Error, 0);
  EXPECT_EQ(out.Message, "msg");
  EXPECT_EQ(out.Data.str(), R"({"stdout":"Snapshot time set \u003cs1\u003e "})");

  fakeResult = 1;
  ASSERT_FALSE(impl::Snapshot(Req("", zjson::Marshal(Sixteen())), out));
  fakeResult = 0;
  EXPECT_EQ(out.Error, 0);
  EXPECT_EQ(out.Data.str(),
            R"({"stdout":"Snapshot time set \u003cs1\u003e ","stderr":"lookup_export failed for /x","error":"Snapshot failed : lookup_export failed for /x"})");

  seen.clear();
  auto shortList = Sixteen();
  shortList.pop_back();
  auto err = impl::Snapshot(Req("", zjson::Marshal(shortList)), out);
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find("15 strings"), std::string::npos) << err.text();
  for (const char* bad : {"not json", "{}", "[1,2]", ""}) {
    err = impl::Snapshot(Req("", bad), out);
    EXPECT_EQ(err.text(), "ERROR: Snapshot: Json decode failed") << bad;
  }
  EXPECT_TRUE(seen.empty()) << "nothing was run";
  zyl_register_snapshot_routine(nullptr);
}

// Without an installed routine the library answers an error and the
// process goes on.
TEST(Snapshot, NoRoutineIsAnError) {
  zyl_register_snapshot_routine(nullptr);
  Outgoing out;
  auto err = impl::Snapshot(Req("", zjson::Marshal(Sixteen())), out);
  EXPECT_EQ(err.text(), "ERROR: Snapshot: no snapshot routine installed");
}

TEST(Snapshot, StubEndsTheProcess) {
  auto r = RunInChild([](int fd) {
    ::dup2(fd, 1);  // the stub reports on standard output
    zyl_register_snapshot_routine(zyl_snapshot_stub);
    Outgoing out;
    (void)impl::Snapshot(Req("", zjson::Marshal(Sixteen())), out);  // the stub ends the process first
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.out, "create_snapshot_wrapper stubbed\n");
}

TEST(SnapshotWire, ThroughTheRelay) {
  zyl_register_snapshot_routine(FakeRoutine);
  testsupport::PeerPair pair(ServiceRegistry(true), ServiceRegistry(false));
  Outgoing out;
  ASSERT_FALSE(pair.onprem->ep->Call("OffpremRpc.Snapshot", Req("m", zjson::Marshal(Sixteen()) + "\n"), out));
  EXPECT_EQ(out.Error, 0);
  EXPECT_EQ(seen, Sixteen());
  out = {};
  auto err = pair.onprem->ep->Call("OffpremRpc.Snapshot", Req("m", "[\"a\"]"), out);
  EXPECT_TRUE(err);
  zyl_register_snapshot_routine(nullptr);
}
