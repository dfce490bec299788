// The real zyld in its data role, over TLS on loopback: the handshake as a
// client meets it, and the file service of one side called from the other
// through the hub.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/zylrpc/records.h"
#include "app/zylrpc/service.h"
#include "tests/hub/hubtest.h"
#include "tests/idpsupport/local_idp.h"
#include "tests/zylrpc_transfer/drivers.h"
#include "tests/zylrpc_transfer/fixture.h"

using hubtest::AuthFrame;

namespace {

const std::string kYes = R"({"type":"auth_reply","reply":"yes"})";

// Pairing strings, and tokens of the local identity provider for on-prem
// sessions outside VPN mode; a refused connection may try again.
TEST(HubZyld, HandshakeAnswers) {
  const std::string aud = "https://zyld.test/api/v1", ns = "https://zyld.test";
  std::string dir = testsupport::MakeTempDir("zylhubidp");
  auto idp = idpsupport::LocalIdp::Start(ZYLIDP_BIN, dir + "/idp");
  ASSERT_TRUE(idp);
  hubtest::Zyld z({"--pair", "s3cret"}, idp->EnvFor(aud, ns, "4s"));
  hubtest::ClientIo io;
  const std::string no = R"({"type":"auth_reply","reply":"no"})";
  const std::string mismatch = R"({"type":"auth_reply","reply":"mismatch"})";
  auto expired = idp->Valid(aud);
  expired.exp = zylidp::ParseTime("-60");
  struct Step {
    std::string frame, reply;
  };
  const std::vector<Step> cases[] = {
      {{AuthFrame(false, "wrong"), mismatch}, {AuthFrame(false, "s3cret"), kYes}},
      {{AuthFrame(true, "", false, "not-a-token"), no}, {AuthFrame(true, "", false, idp->Mint(idp->Valid(aud))), kYes}},
      {{AuthFrame(true, "s3cret", false, idp->Mint(expired)), no}, {AuthFrame(true, "s3cret", true), kYes}},
      {{AuthFrame(true, "", false, idp->Mint(idp->Valid("https://other.test"))), no}},
  };
  for (const auto& steps : cases) {
    hubtest::Raw raw(io.ioc(), z.Url(), z.caFile);
    ASSERT_TRUE(raw.ok());
    for (const auto& s : steps) EXPECT_EQ(raw.Handshake(s.frame), s.reply) << s.frame.substr(0, 60);
  }
  EXPECT_NE(z.Log().find("Register: 3 : successful from 127.0.0.1:"), std::string::npos) << z.Log();
  idp.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

class HubEndToEnd : public xfer::ScratchTest {};

// An on-prem endpoint serving a scratch directory and a cloud-side endpoint,
// each admitted by zyld, exchange the file-service calls.
TEST_F(HubEndToEnd, FileServiceThroughZyld) {
  hubtest::Zyld z({"--pair", "p"});
  auto onpremReg = birpc::NewRegistry();
  zylrpc::Register(*onpremReg, std::make_shared<zylrpc::OnpremRpc>());
  auto cloudReg = birpc::NewRegistry();
  zylrpc::Register(*cloudReg, std::make_shared<zylrpc::OffpremRpc>());
  hubtest::HubPeer onprem(z.Url(), z.caFile, onpremReg, true, "p");
  hubtest::HubPeer cloud(z.Url(), z.caFile, cloudReg, false, "p");

  // Fetches of each shape, byte-identical.
  struct File {
    const char* name;
    std::size_t size;
  };
  const File files[] = {{"empty", 0}, {"one", 1}, {"odd", (3 << 20) + 12345}, {"big", 40 << 20}};
  std::filesystem::create_directories(P("onprem"));
  std::filesystem::create_directories(P("cloud"));
  unsigned seed = 1;
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    std::string src = P("onprem/") + f.name, dst = P("cloud/") + f.name;
    xfer::WriteAt(src, 0, xfer::RandomBytes(f.size, seed++));
    std::int64_t code = -1;
    auto err = xfer::Fetch(*cloud.ep, "OnpremRpc", src, dst, code);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(xfer::Sha256File(dst), xfer::Sha256File(src));
  }

  // An upload that the on-prem side pulls back through the hub.
  const std::string up = xfer::RandomBytes((5 << 20) + 7, 9);
  xfer::WriteAt(P("cloud/up"), 0, up);
  auto u = xfer::Upload(*cloud.ep, P("cloud/up"), P("onprem/sub/up"));
  EXPECT_FALSE(u.err) << u.err.text();
  EXPECT_EQ(u.final.Error, 0) << u.final.Message;
  EXPECT_TRUE(xfer::ReadAll(P("onprem/sub/up")) == up);

  // A write-through stream.
  const std::string blocks = xfer::RandomBytes(3 << 20, 11);
  xfer::WriteAt(P("cloud/ws"), 0, blocks);
  auto s = xfer::Stream::Open(*cloud.ep, P("cloud/ws"), P("onprem/ws"));
  std::int64_t code = 0;
  for (std::int64_t off : {1 << 20, 0, 2 << 20}) {
    EXPECT_EQ(s->Write(std::string_view(blocks).substr(static_cast<std::size_t>(off), 1 << 20), off, code), 0);
  }
  EXPECT_FALSE(s->Close(P("cloud/ws"), code));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(xfer::ReadAll(P("onprem/ws")) == blocks);
  s.reset();

  // A listing longer than one reply part arrives complete.
  const int entries = 50000 + 321;
  std::filesystem::create_directories(P("onprem/many"));
  for (int i = 0; i < entries; ++i) xfer::WriteAt(P("onprem/many/f") + std::to_string(i), 0, "");
  auto call = cloud.ep->CallMulti("OnpremRpc.Readdir", zylrpc::Incoming{.Message = P("onprem/many")});
  std::set<std::string> names;
  int parts = 0;
  while (auto part = call->Recv()) {
    zylrpc::Outgoing o;
    ASSERT_FALSE(part->Decode(o));
    ++parts;
    if (o.Data.str().empty()) continue;
    std::vector<zylrpc::FileInfoWithLink> list;
    ASSERT_FALSE(zjson::Unmarshal(o.Data.str(), list));
    for (auto& e : list) names.insert(e.Fileinfo.Name);
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(entries));
  EXPECT_GE(parts, 2);

  // Namespace calls, both ways round.
  auto single = [&](birpc::Endpoint& ep, const std::string& fn, std::string path, std::string data0 = {}) {
    zylrpc::Incoming in;
    in.From = "onprem1";
    in.Message = std::move(path);
    in.Data = std::array<zjson::Bytes, 2>{zjson::Bytes(std::move(data0)), zjson::Bytes()};
    zylrpc::Outgoing out;
    auto err = ep.Call(fn, in, out);
    EXPECT_FALSE(err) << fn << ": " << err.text();
    return out;
  };
  EXPECT_EQ(single(*cloud.ep, "OnpremRpc.Rename", P("onprem/one"), '"' + P("onprem/renamed") + '"').Error, 0);
  EXPECT_TRUE(std::filesystem::exists(P("onprem/renamed")));
  EXPECT_EQ(single(*cloud.ep, "OnpremRpc.Unlink", P("onprem/renamed")).Error, 0);
  EXPECT_FALSE(std::filesystem::exists(P("onprem/renamed")));
  auto attr = single(*cloud.ep, "OnpremRpc.GetAttrib", P("onprem/odd"));
  std::vector<zylrpc::FileInfoWithLink> info;
  ASSERT_FALSE(zjson::Unmarshal(attr.Data.str(), info)) << attr.Data.str();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].Fileinfo.Size, (3 << 20) + 12345);
  auto back = single(*onprem.ep, "OffpremRpc.GetAttrib", P("cloud/big"));
  ASSERT_FALSE(zjson::Unmarshal(back.Data.str(), info));
  EXPECT_EQ(info.at(0).Fileinfo.Size, 40 << 20);
}

}  // namespace
