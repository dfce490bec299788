#include <lz4.h>
#include <sys/time.h>

#include "app/zylrpc/service.h"
#include "app/zylrpc/transfer.h"
#include "tests/zylrpc_transfer/drivers.h"
#include "tests/zylrpc_transfer/fixture.h"

namespace xfer {
namespace {

using zylrpc::Incoming;
using zylrpc::Outgoing;

class Putfile : public ScratchTest {};

void SetMtime(const std::string& path, std::int64_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

struct stat Lstat(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

// Directories, links, named pipes and regular files, each onto what may
// already be at the destination.
TEST_F(Putfile, UploadsEachKindOfEntry) {
  Peers peers;
  std::filesystem::create_directories(P("src/d"));
  ::chmod(P("src/d").c_str(), 0750);
  ::symlink("some/where else", P("src/l").c_str());
  ::mkfifo(P("src/p").c_str(), 0600);
  const std::string content = RandomBytes(5 << 20 | 99, 4);
  WriteAt(P("src/f"), 0, content);
  ::chmod(P("src/f").c_str(), 0751);
  SetMtime(P("src/f"), 1500000000, 123456789);
  WriteAt(P("src/empty"), 0, "");
  ::chmod(P("src/empty").c_str(), 0600);
  SetMtime(P("src/empty"), 1400000000, 0);

  std::filesystem::create_directories(P("dst/existing"));
  ::chmod(P("dst/existing").c_str(), 0700);
  WriteAt(P("dst/wasfile"), 0, "old");
  WriteAt(P("dst/overwrite"), 0, RandomBytes(9 << 20, 5));  // longer than the new content
  std::filesystem::create_directories(P("dst/emptydir"));

  const mode_t um = ::umask(0);
  ::umask(um);
  struct Case {
    const char* name;
    std::string src, dst;
    std::function<void()> check;
    int progress = -1;
  };
  const Case cases[] = {
      {"new directory", P("src/d"), P("dst/newdir"), [&] {
         auto st = Lstat(P("dst/newdir"));
         EXPECT_TRUE(S_ISDIR(st.st_mode));
         EXPECT_EQ(st.st_mode & 0777, 0750u & ~um);
       }},
      {"existing directory untouched", P("src/d"), P("dst/existing"),
       [&] { EXPECT_EQ(Lstat(P("dst/existing")).st_mode & 0777, 0700u); }},
      {"link over a regular file", P("src/l"), P("dst/wasfile"), [&] {
         EXPECT_TRUE(S_ISLNK(Lstat(P("dst/wasfile")).st_mode));
         EXPECT_EQ(std::filesystem::read_symlink(P("dst/wasfile")).string(), "some/where else");
       }},
      {"named pipe creates nothing", P("src/p"), P("dst/pipe"),
       [&] { EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(P("dst/pipe")))); }},
      {"file below missing directories", P("src/f"), P("dst/a/b/c/f"), [&] {
         EXPECT_TRUE(ReadAll(P("dst/a/b/c/f")) == content);
         auto st = Lstat(P("dst/a/b/c/f"));
         EXPECT_EQ(st.st_mode & 07777, 0751u);
         EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
         EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
         EXPECT_TRUE(S_ISDIR(Lstat(P("dst/a/b")).st_mode));
       }, 6},
      {"file over a longer one", P("src/f"), P("dst/overwrite"),
       [&] { EXPECT_TRUE(ReadAll(P("dst/overwrite")) == content); }, 6},
      {"file over an empty directory", P("src/f"), P("dst/emptydir"),
       [&] { EXPECT_TRUE(ReadAll(P("dst/emptydir")) == content); }, 6},
      {"empty file", P("src/empty"), P("dst/empty"), [&] {
         auto st = Lstat(P("dst/empty"));
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(st.st_size, 0);
         EXPECT_EQ(st.st_mode & 07777, 0600u);
         EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
       }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    auto r = Upload(peers.cloud(), c.src, c.dst);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.final.Error, 0) << r.final.Message;
    EXPECT_EQ(r.final.Message, "");
    if (c.progress >= 0) {
      EXPECT_EQ(r.progress, c.progress);
    }
    EXPECT_EQ(log.Matching("putFileAsync: Wrote file : " + c.dst + "\n").size(), 1u);
    c.check();
  }
  EXPECT_EQ(Lstat(P("dst/a")).st_mode & 0777, 0777u & ~um);
}

// The error replies, each with its text and code.
TEST_F(Putfile, FailuresAnswerWithTheirTexts) {
  Peers peers;
  std::filesystem::create_directories(P("src/d"));
  ::symlink("target", P("src/l").c_str());
  WriteAt(P("src/f"), 0, "content");
  std::filesystem::create_directories(P("dst/full/inner"));
  ::symlink(P("nowhere").c_str(), P("dst/dangling").c_str());
  const std::string longName(300, 'n');

  auto descOf = [&](const std::string& src) { return UploadRequest(src, "").Data; };
  struct Case {
    const char* name;
    Incoming req;
    std::int64_t code;
    std::string message;
  };
  auto req = [&](const std::string& src, const std::string& dst) { return UploadRequest(src, dst); };
  Incoming bad = req(P("src/f"), P("dst/x"));
  (*bad.Data)[0] = zjson::Bytes("not json");
  Incoming none = req(P("src/f"), P("dst/x"));
  (*none.Data)[0] = zjson::Bytes("[]");
  (void)descOf;
  Incoming emptyTarget = req(P("src/l"), P("dst/el"));
  (*emptyTarget.Data)[1] = zjson::Bytes("");

  const std::vector<Case> cases = {
      {"parent cannot be made", req(P("src/f"), P("dst/dangling/f")), 22,
       "ERROR: PutfileAsync Could not mkdir file " + P("dst/dangling") + ", error : mkdir " + P("dst/dangling") +
           ": file exists"},
      {"undecodable description", bad, 5, ""},
      {"empty description", none, 5,
       "ERROR: PutfileAsync FileInfo decode error the description lists no entry"},
      {"directory cannot be made", req(P("src/d"), P("dst/") + longName), 22,
       "PutfileAsync failed mkdir dir  " + P("dst/") + longName + ", error : mkdir " + P("dst/") + longName +
           ": file name too long"},
      {"link destination cannot be examined", req(P("src/l"), P("dst/") + longName), 22,
       "failed to check symlink: lstat " + P("dst/") + longName + ": file name too long"},
      {"link over a non-empty directory", req(P("src/l"), P("dst/full")), 22,
       "failed to unlink: " + P("dst/full") + " Error :remove " + P("dst/full") + ": directory not empty"},
      {"link cannot be made", emptyTarget, 5,
       "ERROR: PutfileAsync failed symlink   to " + P("dst/el") + ", error : symlink  " + P("dst/el") +
           ": no such file or directory"},
      {"file over a non-empty directory", req(P("src/f"), P("dst/full")), 22,
       "ERROR: PutfileAsync failed opening  " + P("dst/full") + ", error : remove " + P("dst/full") +
           ": directory not empty"},
      {"file cannot be opened", req(P("src/f"), P("dst/") + longName), 22,
       "ERROR: PutfileAsync failed opening file " + P("dst/") + longName + ", error : open " + P("dst/") + longName +
           ": file name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = peers.cloud().CallMulti("OnpremRpc.Putfile", c.req);
    Outgoing final;
    zerr::Error err;
    while (auto part = call->Recv())
      if (part->More == -1) err = part->Decode(final);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(final.Error, c.code);
    if (!c.message.empty()) EXPECT_EQ(final.Message, c.message);
    else EXPECT_EQ(final.Message.rfind("ERROR: PutfileAsync FileInfo decode error ", 0), 0u) << final.Message;
  }
  EXPECT_TRUE(std::filesystem::is_directory(P("dst/full/inner")));
}

// A cloud side whose Getfile answers with what a test tells it to.
struct FakeCloud {
  std::function<void(const Incoming&, zylrpc::Out&)> getfile;
  zerr::Error Getfile(const Incoming& in, zylrpc::Out& out) {
    getfile(in, out);
    return {};
  }
};

// A pull that does not bring the whole file is reported, not presented as a
// finished copy.
TEST_F(Putfile, AnIncompletePullIsNotSuccess) {
  WriteAt(P("src"), 0, "abc");
  SetMtime(P("src"), 1300000000, 0);
  auto fake = std::make_shared<FakeCloud>();
  auto reg = birpc::NewRegistry();
  reg->RegisterService("OffpremRpc", {birpc::Streamed("Getfile", fake, &FakeCloud::Getfile)});
  Peers peers(std::chrono::seconds(120), reg);

  auto good = [](std::string_view s) {
    Outgoing o;
    std::vector<char> st(static_cast<std::size_t>(LZ4_sizeofState()));
    EXPECT_FALSE(zylrpc::CompressBlock(s, o.Data.str(), st.data()));
    return o;
  };
  struct Case {
    const char* name;
    std::function<void(const Incoming&, zylrpc::Out&)> serve;
    std::int64_t code;
    std::string messagePart;
  };
  const Case cases[] = {
      {"source missing on the cloud side",
       [](const Incoming& in, zylrpc::Out& out) {
         Outgoing o;
         o.Message = "ERROR: getFileAsync Could not open file " + in.Message;
         o.Error = 22;
         out.Final(o);
       },
       22, "Could not open file"},
      {"corrupt block after a good one",
       [&](const Incoming&, zylrpc::Out& out) {
         out.Partial(good("abc"));
         Outgoing bad;
         bad.Data = zjson::Bytes(std::string("\xff\xff\xff\xff\x00\x01", 6));
         out.Final(bad);
       },
       5, "lz4: invalid source"},
      {"block larger than any piece",
       [&](const Incoming&, zylrpc::Out& out) { out.Final(good(std::string(5 << 20, 'z'))); }, 5,
       "lz4: invalid source"},
      {"reply that ends with an envelope error",
       [&](const Incoming&, zylrpc::Out& out) { out.Partial(good("abc")); }, 5,
       "Unexpected error while reading file"},
      {"announced offset beyond what arrived",
       [&](const Incoming& in, zylrpc::Out& out) {
         if (in.Next != 0) return out.Final(Outgoing{});
         auto o = good(std::string(1 << 20, 'q'));
         o.Next = 5 << 20;
         out.Final(o);
       },
       5, "announced offset 5242880 but 1048576 bytes arrived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->getfile = c.serve;
    auto r = Upload(peers.cloud(), P("src"), P("dst"));
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.final.Error, c.code);
    EXPECT_NE(r.final.Message.find(c.messagePart), std::string::npos) << r.final.Message;
    EXPECT_NE(Lstat(P("dst")).st_mtim.tv_sec, 1300000000);
  }
}

// Over 2000 MiB: three pulls from 0, 1,048,576,000 and 2,097,152,000.
TEST_F(Putfile, LargeFileIsPulledInThreeCalls) {
  Peers peers;
  const std::int64_t size = (2050ll << 20) + 17;
  MakeSparse(P("big"), size, 11);
  ::chmod(P("big").c_str(), 0640);
  SetMtime(P("big"), 1600000000, 5000);
  LogLines log;
  auto r = Upload(peers.cloud(), P("big"), P("out/copy"));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.final.Error, 0) << r.final.Message;
  EXPECT_EQ(r.progress, 999 + 999 + 51);  // none for a capped final part; the tail is 51 pieces
  EXPECT_EQ(log.Matching(" chunks from 0 same_host").size(), 1u);
  EXPECT_EQ(log.Matching(" chunks from 1048576000 same_host").size(), 1u);
  EXPECT_EQ(log.Matching(" chunks from 2097152000 same_host").size(), 1u);
  auto st = Lstat(P("out/copy"));
  EXPECT_EQ(st.st_size, size);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5000);
  EXPECT_EQ(Sha256File(P("out/copy")), Sha256File(P("big")));
}

// A cloud-side file that grows between two pulls, with the first reply's
// last piece short: the second pull goes on right after the bytes that
// arrived, so nothing is skipped.
struct GrowingOffprem {
  std::string path, extra;
  std::atomic<bool> grown{false};
  zerr::Error Getfile(const zylrpc::Incoming& in, zylrpc::Out& out) {
    if (in.Next != 0 && !grown.exchange(true)) {
      int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      EXPECT_EQ(::write(fd, extra.data(), extra.size()), static_cast<ssize_t>(extra.size()));
      ::close(fd);
    }
    return zylrpc::impl::Getfile(in, out, false);
  }
};

TEST_F(Putfile, SourceGrowingAtTheCapIsNotGapped) {
  const std::int64_t size = (1000ll << 20) - (1 << 19);  // the 1000th piece is half full
  MakeSparse(P("src"), size, 7);
  auto svc = std::make_shared<GrowingOffprem>();
  svc->path = P("src");
  svc->extra = RandomBytes(1 << 20, 9);
  auto reg = birpc::NewRegistry();
  reg->RegisterService("OffpremRpc", {birpc::Streamed("Getfile", svc, &GrowingOffprem::Getfile)});
  Peers peers(std::chrono::seconds(120), reg);
  auto r = Upload(peers.cloud(), P("src"), P("dst"));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.final.Error, 0) << r.final.Message;
  ASSERT_TRUE(svc->grown.load());
  EXPECT_EQ(Lstat(P("dst")).st_size, size + (1 << 20));
  EXPECT_EQ(Sha256File(P("dst")), Sha256File(P("src")));
}

TEST_F(Putfile, OffpremSideHasNoPutfile) {
  Peers peers;
  Outgoing o;
  auto err = peers.onprem().Call("OffpremRpc.Putfile", Incoming{}, o);
  EXPECT_EQ(err.text(), "No such function.");
}

}  // namespace
}  // namespace xfer
