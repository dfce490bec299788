#include "tests/hub/hubtest.h"


#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "model/wsauth.h"
#include "pkg/birpc/wetsock/codec.h"
#include "pkg/httpx/router.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/iospin/iospin.h"
#include "pkg/util/zjson/json.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"

namespace hubtest {

namespace fs = std::filesystem;

std::vector<std::string> SpinEnv() {
  if (auto spin = envstore::Lookup("ZYLVANTA_SPIN_US")) return {"ZYLVANTA_SPIN_US=" + *spin};
  return {};
}

ClientIo::ClientIo() {
  work_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      ioc_.get_executor());
  th_ = std::thread([this] { iospin::Run(ioc_); });
}

ClientIo::~ClientIo() {
  work_.reset();
  ioc_.stop();
  if (th_.joinable()) th_.join();
}

InProcessHub::InProcessHub(zflow::HubOptions opts) {
  dir = testsupport::MakeTempDir("zylhub");
  pki = testsupport::MakeTestPki(dir);
  auto root = httpx::Router::New();
  hub_ = zflow::MountHub(*root, std::move(opts));
  server_ = std::make_unique<httpx::Server>(std::static_pointer_cast<const httpx::Router>(root));
  auto err = server_->ListenTLS("127.0.0.1:0", pki.certFile, pki.keyFile);
  if (!err) err = server_->Start();
  EXPECT_FALSE(err) << err.text();
}

InProcessHub::~InProcessHub() {
  // The sessions run on the server's threads: end them first.
  hub_->Close();
  hub_.reset();
  server_->Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::string InProcessHub::Url() const { return "wss://127.0.0.1:" + std::to_string(server_->Port()) + "/ws"; }

Zyld::Zyld(std::vector<std::string> extraArgs, std::vector<std::string> extraEnv)
    : Zyld(ZyldOptions{.args = std::move(extraArgs), .env = std::move(extraEnv)}) {}

Zyld::Zyld(ZyldOptions o) {
  dir = testsupport::MakeTempDir("zylhubd");
  caFile = testsupport::MakeZyldPki(dir).caFile;
  for (const auto& [name, content] : o.files) std::ofstream(dir + "/" + name, std::ios::binary) << content;
  std::vector<std::string> args = {"--data", "--certdir", dir + "/certs/"};
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + dir};
  for (auto& e : SpinEnv()) env.push_back(std::move(e));
  env.insert(env.end(), o.env.begin(), o.env.end());
  proc_ = std::make_unique<testsupport::Zyld>(testsupport::ZyldOptions{.bin = o.bin.empty() ? ZYLD_PATH : o.bin,
                                                                       .args = std::move(args),
                                                                       .env = std::move(env),
                                                                       .dir = dir,
                                                                       .out = "zyld.out",
                                                                       .err = "zyld.err",
                                                                       .stopSignal = SIGTERM});
  port = proc_->port();
  if (!proc_->serving()) ADD_FAILURE() << "zyld did not listen: " << Log();
}

Zyld::~Zyld() {
  proc_.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::string Zyld::Out() const { return proc_ ? proc_->Out() : std::string(); }
std::string Zyld::Err() const { return proc_ ? proc_->Err() : std::string(); }
std::string Zyld::Log() const { return proc_ ? proc_->Log() : std::string(); }

Raw::Raw(boost::asio::io_context& ioc, const std::string& url, const std::string& caFile) {
  wetsock::DialOptions o;
  o.caFile = caFile;
  o.timeout = std::chrono::seconds(10);
  auto c = wetsock::Dial(ioc, url, o);
  if (!c) {
    ADD_FAILURE() << "dial " << url << ": " << c.error().text();
    return;
  }
  conn_ = *c;
}

zerr::Error Raw::Send(std::string_view frame) { return conn_->WriteText(frame); }

std::string Raw::Read() {
  std::string s;
  if (auto err = conn_->Read(s)) return "ERR:" + err.text();
  return s;
}

std::string Raw::Handshake(std::string_view frame) {
  if (auto err = Send(frame)) return "ERR:" + err.text();
  return Read();
}

std::string AuthFrame(bool onprem, const std::string& pair, bool vpn, const std::string& token,
                      const std::string& type) {
  model::WsAuth a;
  a.Type = type;
  a.Onprem = onprem;
  a.Pair = pair;
  a.VPN = vpn;
  a.Token = token;
  return zjson::Marshal(a);
}

HubPeer::HubPeer(const std::string& url, const std::string& caFile, std::shared_ptr<birpc::Registry> reg, bool onprem,
                 const std::string& pair) {
  ep = birpc::Endpoint::New(nullptr, std::move(reg));
  Raw raw(io_.ioc(), url, caFile);
  if (!raw.ok()) return;
  std::string reply = raw.Handshake(AuthFrame(onprem, pair, true));
  EXPECT_EQ(reply, R"({"type":"auth_reply","reply":"yes"})");
  wetsock::ReRegisterCodec(raw.conn(), *ep);
  serve_ = std::thread([e = ep] { (void)e->Serve(); });
  testsupport::WaitFor([&] { return ep->Serving(); });
}

HubPeer::~HubPeer() {
  wetsock::ResetCodec(*ep);
  if (serve_.joinable()) serve_.join();
}

}  // namespace hubtest
