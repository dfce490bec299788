#include <lz4.h>
#include <sys/stat.h>

#include "app/zylrpc/streams.h"
#include "app/zylrpc/transfer.h"
#include "tests/support/sanitizer.h"
#include "tests/zylrpc_transfer/drivers.h"
#include "tests/zylrpc_transfer/fixture.h"

namespace xfer {
namespace {

using zylrpc::Incoming;
using zylrpc::Outgoing;

class Streams : public ScratchTest {};

void SetMtime(const std::string& path, std::int64_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

struct stat Stat(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

TEST_F(Streams, StreamChanTravelsAsAMapWithItsNumber) {
  auto s = zylrpc::StreamChan::Make(300);
  auto enc = zylrpc::EncodeStreamChan(*s);
  EXPECT_EQ(enc, std::string("\x81\xa5" "Entry" "\xcd\x01\x2c", 10));
  EXPECT_EQ(*zylrpc::DecodeStreamEntry(enc), 300);
  EXPECT_FALSE(zylrpc::DecodeStreamEntry("\x81\xa5" "Entry"));
  EXPECT_FALSE(zylrpc::DecodeStreamEntry(""));
}

TEST_F(Streams, BlocksOutOfOrderMakeTheWholeFile) {
  Peers peers;
  const std::string content = RandomBytes((3 << 20) - 1000, 21);
  WriteAt(P("cache"), 0, content);
  ::chmod(P("cache").c_str(), 0704);
  SetMtime(P("cache"), 1234567890);

  LogLines log;
  auto s = Stream::Open(peers.cloud(), P("cache"), P("onprem"));
  std::int64_t code = 0;
  for (std::int64_t off : {2 << 20, 0, 1 << 20})
    EXPECT_EQ(s->Write(std::string_view(content).substr(static_cast<std::size_t>(off), 1 << 20), off, code), 0);
  EXPECT_FALSE(s->Close(P("cache"), code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(s->callErr) << s->callErr.text();
  EXPECT_EQ(s->callFinal.Error, 0) << s->callFinal.Message;
  EXPECT_TRUE(ReadAll(P("onprem")) == content);
  auto st = Stat(P("onprem"));
  EXPECT_EQ(st.st_mode & 07777, 0704u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(log.Matching("putStreamAsync: Wrote file : " + P("onprem")).size(), 1u);
  s.reset();
  EXPECT_EQ(zylrpc::LookupStream(1), nullptr);
}

// The stream rewrites one block of a file that already exists on-prem: the
// rest stays, and the size follows the cloud side's file.
TEST_F(Streams, RewritingOneBlockKeepsTheRest) {
  Peers peers;
  std::string onprem = RandomBytes(5 << 20, 22);
  WriteAt(P("onprem"), 0, onprem);
  std::string cloud = onprem;
  const std::string fresh = RandomBytes(1 << 20, 23);
  cloud.replace(2 << 20, 1 << 20, fresh);
  cloud.resize((4 << 20) + 5);  // the cloud side also shortened it
  WriteAt(P("cache"), 0, cloud);
  ::truncate(P("cache").c_str(), static_cast<off_t>(cloud.size()));

  auto s = Stream::Open(peers.cloud(), P("cache"), P("onprem"));
  std::int64_t code = 0;
  s->Write(fresh, 2 << 20, code);
  EXPECT_FALSE(s->Close(P("cache"), code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(s->callFinal.Error, 0) << s->callFinal.Message;
  EXPECT_TRUE(ReadAll(P("onprem")) == cloud);
}

// The on-prem file was swapped for a symbolic link before its stream
// opened it: the stream fails instead of writing, truncating or changing
// the mode of the link's target, wherever that lies.
TEST_F(Streams, OnpremLinkIsNeverWrittenThrough) {
  Peers peers;
  WriteAt(P("victim"), 0, "not for the stream");
  ::chmod(P("victim").c_str(), 0600);
  ASSERT_EQ(::symlink(P("victim").c_str(), P("onprem").c_str()), 0);
  const std::string content = RandomBytes(1 << 20, 24);
  WriteAt(P("cache"), 0, content);

  auto s = Stream::Open(peers.cloud(), P("cache"), P("onprem"));
  std::int64_t code = 0;
  s->Write(content, 0, code);
  (void)s->Close(P("cache"), code);
  EXPECT_NE(s->callFinal.Error, 0) << s->callFinal.Message;
  EXPECT_TRUE(ReadAll(P("victim")) == "not for the stream");
  EXPECT_EQ(Stat(P("victim")).st_mode & 07777, 0600u);
  struct stat lst {};
  EXPECT_EQ(::lstat(P("onprem").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
}

// Crafted parts: a block claiming more bytes than it carries is refused, a
// block of length 0 is skipped; the stream's reply tells the failure.
TEST_F(Streams, MalformedPartsAreRefused) {
  Peers peers;
  WriteAt(P("cache"), 0, "0123456789");
  struct Case {
    const char* name;
    std::vector<Outgoing> parts;
    std::int64_t code;
    std::string messagePart;
  };
  auto data = [](std::string block, std::int64_t len, std::int64_t off) {
    Outgoing o;
    o.Message = "Data";
    o.Data = zjson::Bytes(std::move(block));
    o.Error = len;
    o.Next = off;
    return o;
  };
  std::vector<char> st(static_cast<std::size_t>(LZ4_sizeofState()));
  std::string good;
  ASSERT_FALSE(zylrpc::CompressBlock("0123456789", good, st.data()));
  auto meta = [&] {
    Outgoing o;
    o.Message = "Metadata";
    o.Data = zjson::Bytes("not json");
    return o;
  };
  const Case cases[] = {
      {"length beyond the block", {data(good, static_cast<std::int64_t>(good.size()) + 1, 0)}, 5,
       "claims a length of"},
      {"corrupt block", {data("\xf0\xff\xff\xff", 4, 0)}, 5, "lz4: invalid source"},
      {"negative offset", {data(good, static_cast<std::int64_t>(good.size()), -1)}, 22, "seek"},
      {"undecodable attributes", {meta()}, 5, "ERROR: PutstreamAsync FileInfo decode error "},
      {"length 0 skipped, then closed", {data("junk", 0, 0)}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(P("onprem"));
    auto s = Stream::Open(peers.cloud(), P("cache"), P("onprem"));
    for (auto& o : c.parts) s->PushRaw(o);
    std::int64_t code = 0;
    EXPECT_FALSE(s->Close(P("cache"), code));
    EXPECT_FALSE(s->callErr) << s->callErr.text();
    EXPECT_EQ(s->callFinal.Error, c.code) << s->callFinal.Message;
    EXPECT_NE(s->callFinal.Message.find(c.messagePart), std::string::npos) << s->callFinal.Message;
    if (c.code == 0) {
      EXPECT_EQ(Stat(P("onprem")).st_size, 10);
    }
  }
}

TEST_F(Streams, RequestsThatFindNoStream) {
  Peers peers;
  WriteAt(P("cache"), 0, "x");
  // Getstream for a number nobody registered ends at once, code 0.
  Incoming req;
  req.Message = "/cache/file";
  auto ghost = zylrpc::StreamChan::Make(987654);
  req.Data = std::array<zjson::Bytes, 2>{zjson::Bytes(""), zjson::Bytes(zylrpc::EncodeStreamChan(*ghost))};
  auto call = peers.onprem().CallMulti("OffpremRpc.Getstream", req);
  std::vector<birpc::Reply> parts;
  while (auto p = call->Recv()) parts.push_back(*p);
  ASSERT_EQ(parts.size(), 1u);
  Outgoing o;
  ASSERT_FALSE(parts[0].Decode(o));
  EXPECT_EQ(o.Message, "ERROR: getstream: no entry /cache/file, error : 987654");
  EXPECT_EQ(o.Error, 0);

  // Undecodable stream record.
  (*req.Data)[1] = zjson::Bytes("\xc1");
  ASSERT_FALSE(peers.onprem().Call("OffpremRpc.Getstream", req, o));
  EXPECT_EQ(o.Message.rfind("ERROR: Getstream decode error for file /cache/file, error : msgpack:", 0), 0u);
  EXPECT_NE(o.Error, 0);

  // Each service lacks the other's half.
  EXPECT_EQ(peers.cloud().Call("OnpremRpc.Getstream", req, o).text(), "No such function.");
  EXPECT_EQ(peers.onprem().Call("OffpremRpc.Putstream", req, o).text(), "No such function.");

  // A destination below a missing directory: the open fails, nothing is made,
  // and the stream learns it was lost.
  auto s = Stream::Open(peers.cloud(), P("cache"), P("missing/dir/f"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return s->chan->Lost.load(); }));
  std::int64_t code = 0;
  EXPECT_EQ(s->Write("abc", 0, code), 0);
  EXPECT_EQ(code, 5);
  EXPECT_NE(s->callFinal.Message.find("ERROR: PutstreamAsync failed opening file " + P("missing/dir/f")),
            std::string::npos);
  EXPECT_EQ(s->callFinal.Error, 22);
  EXPECT_FALSE(std::filesystem::exists(P("missing")));
}

// The expiry tick of the stream tests: short, but long enough that a loaded
// machine still delivers the keep-alive parts (every half tick) before the
// caller's expiry (two ticks); longer under ThreadSanitizer, which slows
// every thread several times.
constexpr std::chrono::milliseconds kStreamTick{testsupport::kThreadSanitizer ? 5000 : 1000};

// A stream left idle for many expiry ticks still completes: keep-alive parts
// hold both calls open.
TEST_F(Streams, IdleStreamSurvivesExpiryTicks) {
  Peers peers(kStreamTick);
  const std::string content = RandomBytes(300000, 24);
  WriteAt(P("cache"), 0, content);
  auto s = Stream::Open(peers.cloud(), P("cache"), P("onprem"));
  std::int64_t code = 0;
  s->Write(std::string_view(content).substr(0, 100000), 0, code);
  std::this_thread::sleep_for(5 * kStreamTick);  // 5 ticks with no data
  s->Write(std::string_view(content).substr(100000), 100000, code);
  EXPECT_FALSE(s->chan->Lost.load());
  EXPECT_FALSE(s->Close(P("cache"), code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(s->callErr) << s->callErr.text();
  EXPECT_EQ(s->callFinal.Error, 0) << s->callFinal.Message;
  EXPECT_TRUE(ReadAll(P("onprem")) == content);
}

// A stream whose connection goes away is reported lost on both sides.
TEST_F(Streams, LostConnectionIsReported) {
  Peers peers(kStreamTick);
  WriteAt(P("cache"), 0, RandomBytes(1 << 20, 25));
  auto s = Stream::Open(peers.cloud(), P("cache"), P("onprem"));
  std::int64_t code = 0;
  s->Write(ReadAll(P("cache")), 0, code);
  ASSERT_TRUE(testsupport::WaitFor([&] { return Stat(P("onprem")).st_size == (1 << 20); }, std::chrono::seconds(60)));
  peers.pair->DropAndReconnect();
  // The next write finds its pull gone (the keep-alive or the write fails).
  ASSERT_TRUE(testsupport::WaitFor([&] {
    s->Write("more", 1 << 20, code);
    return s->chan->Lost.load();
  }, std::chrono::seconds(30)));
  EXPECT_FALSE(s->Close(P("cache"), code));
  EXPECT_NE(code, 0);
}

}  // namespace
}  // namespace xfer
