#include <lz4.h>

#include <condition_variable>
#include <deque>

#include "app/zylrpc/transfer.h"
#include "tests/zylrpc_transfer/drivers.h"
#include "tests/zylrpc_transfer/fixture.h"

namespace xfer {
namespace {

using zylrpc::Incoming;
using zylrpc::Outgoing;

struct Parts {
  std::vector<Outgoing> partial;
  Outgoing final;
  zerr::Error err;
  std::string data;  // all blocks, decompressed, in order
};

Parts CallGetfile(birpc::Endpoint& ep, const std::string& fn, const Incoming& req) {
  Parts p;
  auto call = ep.CallMulti(fn, req);
  std::vector<char> buf(zylrpc::kDecompressBuf);
  while (auto part = call->Recv()) {
    Outgoing o;
    if (part->Err) {
      p.err = part->Err;
      continue;
    }
    EXPECT_FALSE(part->Decode(o));
    if (!o.Data.empty()) {
      auto n = zylrpc::DecompressBlock(o.Data.str(), buf.data(), buf.size());
      EXPECT_TRUE(n);
      if (n) p.data.append(buf.data(), *n);
    }
    if (part->More > 0) p.partial.push_back(std::move(o));
    else p.final = std::move(o);
  }
  return p;
}

std::string Host() {
  char b[256] = {};
  ::gethostname(b, sizeof b - 1);
  return b;
}

class Getfile : public ScratchTest {};

TEST_F(Getfile, RepliesByShapeOfTheRange) {
  Peers peers;
  const std::string three = RandomBytes(3 << 20, 1);
  const std::string odd = RandomBytes((3 << 20) + 123457, 2);
  WriteAt(P("empty"), 0, "");
  WriteAt(P("three"), 0, three);
  WriteAt(P("odd"), 0, odd);
  std::filesystem::create_directory(P("dir"));
  std::filesystem::create_symlink(P("three"), P("link"));
  struct Case {
    const char* name;
    std::string file;
    std::int64_t next;
    std::string passthrough;
    int partials;
    std::string data;     // expected content from next on
    int chunks;           // count in the log line (-1: no line)
    std::int64_t code;
    std::string message;  // of the final part, when the request fails
  };
  const Case cases[] = {
      {"empty file", P("empty"), 0, "", 0, "", 1, 0, ""},
      {"3 MiB", P("three"), 0, "", 2, three, 4, 0, ""},
      {"odd size from 1 MiB, same host", P("odd"), 1 << 20, Host(), 2, odd.substr(1 << 20), 4, 0, ""},
      {"offset at the end", P("three"), 3 << 20, "streaming", 0, "", 1, 0, ""},
      {"offset past the end", P("three"), 10 << 20, "", 0, "", 1, 0, ""},
      {"missing file", P("nope"), 0, "", 0, "", -1, 22,
       "ERROR: getFileAsync Could not open file " + P("nope") + ", error : open " + P("nope") +
           ": no such file or directory"},
      {"symbolic link (never followed)", P("link"), 0, "", 0, "", -1, 22,
       "ERROR: getFileAsync Could not open file " + P("link") + ", error : open " + P("link") +
           ": too many levels of symbolic links"},
      {"directory", P("dir"), 0, "", 0, "", -1, 22,
       "ERROR: getFileAsync RPC Getfile failed OnPrem Client " + P("dir") + ", error : read " + P("dir") +
           ": is a directory"},
      {"negative offset", P("three"), -5, "", 0, "", -1, 22,
       "Failed to seek file " + P("three") + ", error : seek " + P("three") + ": invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    Incoming req;
    req.Message = c.file;
    req.Next = c.next;
    req.Passthrough = c.passthrough;
    auto p = CallGetfile(peers.cloud(), "OnpremRpc.Getfile", req);
    ASSERT_FALSE(p.err) << p.err.text();
    EXPECT_EQ(static_cast<int>(p.partial.size()), c.partials);
    EXPECT_EQ(p.final.Error, c.code);
    EXPECT_EQ(p.final.Message, c.code ? c.message : c.file);
    EXPECT_EQ(p.final.Next, 0);
    EXPECT_TRUE(p.data == c.data) << p.data.size() << " vs " << c.data.size();
    if (!c.code) {
      EXPECT_EQ(p.final.From, "onprem1");
    }
    for (auto& o : p.partial) {
      EXPECT_EQ(o.From, "onprem1");
      EXPECT_EQ(o.Message, c.file);
      EXPECT_EQ(o.Next, 0);
      EXPECT_FALSE(o.Data.empty());
    }
    auto lines = log.Matching("getFileAsync: Read file:" + c.file + " ");
    if (c.chunks < 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      bool same = c.passthrough == Host();
      EXPECT_NE(lines[0].find("getFileAsync: Read file:" + c.file + " in " + std::to_string(c.chunks) +
                              " chunks from " + std::to_string(c.next) + " same_host " + zlog::Bool(same) + "\n"),
                std::string::npos)
          << lines[0];
    }
  }
}

TEST_F(Getfile, BothServicesServeAndOnlyOnpremMarksBusy) {
  Peers peers;
  const std::string content = RandomBytes(100000, 3);
  WriteAt(P("f"), 0, content);
  Incoming req;
  req.Message = P("f");

  zylrpc::OnpremIdle.store(true);
  auto fromCloud = CallGetfile(peers.onprem(), "OffpremRpc.Getfile", req);
  EXPECT_TRUE(fromCloud.data == content);
  EXPECT_TRUE(zylrpc::OnpremIdle.load());

  auto fromOnprem = CallGetfile(peers.cloud(), "OnpremRpc.Getfile", req);
  EXPECT_TRUE(fromOnprem.data == content);
  EXPECT_FALSE(zylrpc::OnpremIdle.load());
}

// 1100 MiB and a bit: the first reply stops at the cap with 999 partial parts
// and a final one announcing 1,048,576,000; the second call completes it.
TEST_F(Getfile, LargeFileArrivesInCappedReplies) {
  Peers peers;
  const std::int64_t size = (1100ll << 20) + 4321;
  MakeSparse(P("big"), size, 7);
  LogLines log;
  std::int64_t code = -99;
  std::vector<Request> reqs;
  auto err = Fetch(peers.cloud(), "OnpremRpc", P("big"), P("copy"), code, &reqs);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(code, 0);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].offset, 0);
  EXPECT_EQ(reqs[0].partials, 999);
  EXPECT_EQ(reqs[0].finalNext, 1048576000);
  EXPECT_EQ(reqs[1].offset, 1048576000);
  EXPECT_EQ(reqs[1].partials, 100);  // 101 pieces: 100 partial + the final one
  EXPECT_EQ(reqs[1].finalNext, 0);
  EXPECT_EQ(std::filesystem::file_size(P("copy")), static_cast<std::uintmax_t>(size));
  EXPECT_EQ(Sha256File(P("copy")), Sha256File(P("big")));
  EXPECT_EQ(log.Matching(" in 1000 chunks from 0 same_host false").size(), 1u);
  EXPECT_EQ(log.Matching(" in 102 chunks from 1048576000 same_host false").size(), 1u);
}

// A codec that hands the endpoint one request and whose writes wait at a
// gate, standing in for a receiver that has stopped reading.
class GatedCodec : public birpc::Codec {
 public:
  explicit GatedCodec(birpc::Message req) { in_.push_back(std::move(req)); }
  zerr::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  zerr::Error ReadMessage(birpc::Message& m) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    if (closed_) return zerr::Error::Msg("closed");
    m = std::move(in_.front());
    in_.pop_front();
    return {};
  }
  zerr::Error WriteMessage(birpc::Message& m) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || open_; });
    if (closed_) return zerr::Error::Msg("closed");
    ++written_;
    if (m.More == -1) finalSeen_ = true;
    cv_.notify_all();
    return {};
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitFinal(std::chrono::seconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return finalSeen_; });
  }
  int written() {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<birpc::Message> in_;
  bool closed_ = false, open_ = false, finalSeen_ = false;
  int written_ = 0;
};

TEST_F(Getfile, StalledReceiverHoldsTheSenderBack) {
  const std::int64_t size = 600ll << 20;
  MakeSparse(P("big"), size, 9);
  auto reg = birpc::NewRegistry();
  zylrpc::Register(*reg, std::make_shared<zylrpc::OnpremRpc>());
  birpc::Message req;
  req.ID = 11;
  req.Func = "OnpremRpc.Getfile";
  Incoming in;
  in.Message = P("big");
  req.Args = zjson::Marshal(in);
  auto codec = std::make_shared<GatedCodec>(req);
  auto ep = birpc::Endpoint::New(codec, reg);
  std::thread serve([&] { (void)ep->Serve(); });

  const auto before = zylrpc::GetfileBytesRead();
  // Reading stops once a queue's worth of parts waits for the connection.
  std::uint64_t last = 0;
  for (int stable = 0; stable < 20;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto now = zylrpc::GetfileBytesRead() - before;
    stable = now == last && now > 0 ? stable + 1 : 0;
    last = now;
  }
  EXPECT_LE(last, 16ull << 20) << "bytes read while nothing could be sent";
  EXPECT_EQ(codec->written(), 0);

  codec->Open();
  EXPECT_TRUE(codec->WaitFinal(std::chrono::seconds(60)));
  EXPECT_EQ(codec->written(), 600);
  EXPECT_EQ(zylrpc::GetfileBytesRead() - before, static_cast<std::uint64_t>(size));
  (void)codec->Close();  // only ends the serving loop
  serve.join();
}

}  // namespace
}  // namespace xfer

namespace xfer {
namespace {

// The chunk parts' own encoder and decoder agree byte for byte and value for
// value with the generic ones, also on the odd parts that make the decoder
// fall back to the generic path.
TEST(ChunkParts, EncodeAndDecodeMatchTheGenericCodec) {
  Outgoing head;
  head.Time = zjson::Time::Now();
  head.From = "onprem1";
  head.Message = "/a/path with \"quotes\", <tags> & \\ ,\"bytes\":null, ünïcode";
  head.Next = 1048576000;
  for (std::string block : {std::string("x"), std::string("xy"), std::string("xyz"), RandomBytes(1 << 20, 3)}) {
    Outgoing o = head;
    o.Data = zjson::Bytes(block);
    const std::string js = zylrpc::EncodeChunkPart(head, block);
    EXPECT_EQ(js, zjson::Marshal(o));
    birpc::Reply r;
    r.Result = js;
    Outgoing got;
    ASSERT_FALSE(zylrpc::DecodePart(r, got));
    EXPECT_EQ(zjson::Marshal(got), js);
  }
  struct Case {
    const char* name;
    std::string json;
  };
  const Case cases[] = {
      {"escaped base64", R"({"bytes":"eHl\u0036","next":3})"},
      {"key in another case", R"({"Bytes":"eHl6","error":2})"},
      {"two bytes members", R"({"bytes":"eHl6","bytes":"YWJj"})"},
      {"bad base64", R"({"bytes":"eHl=","next":1})"},
      {"null bytes", R"({"bytes":null,"message":"m"})"},
      {"wrong type elsewhere", R"({"bytes":"eHl6","next":"x"})"},
      {"trailing garbage", R"({"bytes":"eHl6"} x)"},
      {"not an object", R"("eHl6")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    birpc::Reply r;
    r.Result = c.json;
    Outgoing fast, generic;
    auto ef = zylrpc::DecodePart(r, fast);
    auto eg = r.Decode(generic);
    EXPECT_EQ(ef.text(), eg.text());
    if (!eg) {
      EXPECT_EQ(zjson::Marshal(fast), zjson::Marshal(generic));
    }
  }
}

}  // namespace
}  // namespace xfer
