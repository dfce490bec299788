// The on-prem service's connection cut by the network while both ends live
// (a TCP proxy between the on-prem peer and the relay closes both sockets
// part-way through a reply) and redialled: a big listing and a large file
// reach the caller whole or end with the "interrupted" error, promptly;
// never a shorter success, never silence until the call's expiry.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/zylrpc/records.h"
#include "app/zylrpc/service.h"
#include "app/zylrpc/transfer.h"
#include "tests/support/peers.h"
#include "tests/zylrpc_transfer/fixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitFor;
using zylrpc::Incoming;
using zylrpc::Outgoing;

// How one call ended for the caller.
struct Outcome {
  bool silent = false;       // no part for the whole wait
  bool interrupted = false;  // ended by the "interrupted" error
  std::string failure;       // any other error, or a bad part
  bool succeeded = false;    // a successful final part
  std::vector<Outgoing> parts;  // every successful part, the final one last
};

// The call's parts, waiting at most `wait` for each (the call's own expiry,
// two ticks of 120 s, is far beyond).
Outcome Collect(const std::shared_ptr<birpc::ECall>& call, std::chrono::milliseconds wait = 60s) {
  Outcome o;
  for (;;) {
    bool timedOut = false;
    auto p = call->Done->RecvFor(wait, &timedOut);
    if (timedOut) {
      o.silent = true;
      return o;
    }
    if (!p) p = call->Recv();
    if (!p) {
      o.failure = "reply ended without a final part";
      return o;
    }
    if (p->Err) {
      if (p->Err.text() == birpc::kInterrupted) o.interrupted = true;
      else o.failure = p->Err.text();
      return o;
    }
    Outgoing out;
    if (auto err = p->Decode(out)) {
      o.failure = err.text();
      return o;
    }
    o.parts.push_back(std::move(out));
    if (p->More == -1) {
      o.succeeded = true;
      return o;
    }
  }
}

class CutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = xfer::ScratchDir();
    ASSERT_FALSE(dir.empty());
    auto onReg = birpc::NewRegistry();
    auto cloudReg = birpc::NewRegistry();
    zylrpc::Register(*onReg, std::make_shared<zylrpc::OnpremRpc>());
    zylrpc::Register(*cloudReg, std::make_shared<zylrpc::OffpremRpc>());
    pair = std::make_unique<testsupport::PeerPair>(onReg, cloudReg, birpc::EndpointOptions{}, true);
  }
  void TearDown() override {
    pair.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Runs the call once uncut (judged by whole), then cut after each of a
  // few points of its size on the wire: every cut call must end with the
  // "interrupted" error, since part of its reply never reached the relay.
  void CutThrough(const std::string& fn, const Incoming& req, const std::function<void(const Outcome&)>& whole) {
    auto& proxy = *pair->proxy;
    auto& caller = *pair->cloud->ep;
    std::uint64_t before = proxy.Upstream();
    auto o = Collect(caller.CallMulti(fn, req));
    ASSERT_TRUE(o.succeeded) << o.failure;
    whole(o);
    const std::uint64_t total = proxy.Upstream() - before;
    for (std::uint64_t at : {std::uint64_t{2048}, total / 3, total * 4 / 5, total - 4096, total - 100}) {
      SCOPED_TRACE(fn + ": cut after " + std::to_string(at) + " of " + std::to_string(total) + " bytes");
      const int cuts = proxy.Cuts();
      proxy.CutAfter(at);
      auto call = caller.CallMulti(fn, req);
      ASSERT_TRUE(WaitFor([&] { return proxy.Cuts() > cuts; }, 60s));
      pair->onprem->Reconnect();
      auto c = Collect(call);
      EXPECT_FALSE(c.silent);
      EXPECT_FALSE(c.succeeded) << "a success after " << c.parts.size() << " parts";
      EXPECT_TRUE(c.failure.empty()) << c.failure;
      EXPECT_TRUE(c.interrupted);
    }
    // Whole again once the connection is.
    auto again = Collect(caller.CallMulti(fn, req));
    ASSERT_TRUE(again.succeeded) << again.failure;
    whole(again);
  }

  std::string dir;
  std::unique_ptr<testsupport::PeerPair> pair;
};

TEST_F(CutTest, ReaddirOfManyEntries) {
  constexpr int kFiles = 200000;
  const std::string big = dir + "/big";
  ASSERT_TRUE(std::filesystem::create_directory(big));
  for (int i = 0; i < kFiles; ++i) {
    int fd = ::open((big + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Incoming req;
  req.Message = big;
  CutThrough("OnpremRpc.Readdir", req, [&](const Outcome& o) {
    std::size_t n = 0;
    for (const auto& p : o.parts) {
      EXPECT_EQ(p.Error, 0);
      std::vector<zylrpc::FileInfoWithLink> v;
      EXPECT_FALSE(zjson::Unmarshal(p.Data.str(), v));
      n += v.size();
    }
    EXPECT_EQ(n, static_cast<std::size_t>(kFiles));
  });
}

TEST_F(CutTest, GetfileOfALargeFile) {
  const std::string src = dir + "/src";
  const std::string content = xfer::RandomBytes(24u << 20, 7);
  xfer::WriteAt(src, 0, content);
  Incoming req;
  req.From = "onprem1";
  req.Message = src;
  CutThrough("OnpremRpc.Getfile", req, [&](const Outcome& o) {
    std::string got;
    std::vector<char> buf(zylrpc::kDecompressBuf);
    for (const auto& p : o.parts) {
      EXPECT_EQ(p.Error, 0);
      if (p.Data.empty()) continue;
      auto n = zylrpc::DecompressBlock(p.Data.str(), buf.data(), buf.size());
      ASSERT_TRUE(n.has_value());
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
  });
}

}  // namespace
