// The client's side of the session against a stand-in hub: the handshake
// records by role, the answers to them, the connections of a dial, the
// control frames and the calls made before any connection.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "model/wsauth.h"
#include "pkg/birpc/message.h"
#include "tests/client/fakehub.h"
#include "tests/client/harness.h"
#include "tests/client/procs.h"
#include "tests/support/files.h"
#include "tests/support/tls.h"

using namespace clienttest;

namespace {

struct Hub : ::testing::Test {
  void SetUp() override {
    dir = testsupport::MakeTempDir("zylc-session");
    pki = testsupport::MakeTestPki(dir);
    hub = std::make_unique<FakeHub>(pki);
  }
  std::shared_ptr<command::ServerConfig> Conf(bool onprem, bool vpn, bool global = false) {
    auto c = command::NewClientConfig("127.0.0.1", std::to_string(hub->port()), "", "0", onprem, "", vpn, "the-pair",
                                      10, global);
    c->Server.Cert = pki.caFile;
    return c;
  }
  // Waits until the hub's deaf sessions hold unread bytes that no longer
  // grow: the receive window is full and the writer on the other end stuck.
  bool WritesStuck() {
    return WaitFor([&] {
      auto a = hub->Snapshot().unread;
      if (a < (16u << 10)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return hub->Snapshot().unread == a;
    });
  }
  void TearDown() override {
    hub.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  testsupport::TestPki pki;
  std::unique_ptr<FakeHub> hub;
};

// Calls whose requests are far larger than what a connection buffers.
void Flood(clib::Client& c) {
  zylrpc::Incoming in;
  in.Message.assign(8 << 20, 'x');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(c.CallMulti("OnpremRpc.GetAttrib", in).has_value());
}

// Drops the hub's connections when it goes: a client that a fault left
// stuck behind a deaf hub is freed, so that a failing test still ends.
struct Unstick {
  FakeHub& hub;
  ~Unstick() {
    hub.SetDeaf(FakeHub::Deaf::No);
    hub.DropAll();
  }
};

struct StubLogin : clib::TokenLogin {
  bool refreshOk = false, loginOk = true;
  int refreshes = 0, logins = 0;
  zerr::Result<clib::Credentials> RefreshSSO() override {
    ++refreshes;
    if (!refreshOk) return zerr::Fail(zerr::Error::Msg("no refresh token"));
    return clib::Credentials{"refreshed", "user", "user@example.com"};
  }
  zerr::Result<clib::Credentials> LoginSSO() override {
    ++logins;
    if (!loginOk) return zerr::Fail(zerr::Error::Msg("login refused"));
    return clib::Credentials{"tok", "user", "user@example.com"};
  }
};

}  // namespace

TEST(ClientLocation, PeerServiceByRole) {
  EXPECT_EQ(clib::Location(true), "OffpremRpc");
  EXPECT_EQ(clib::Location(false), "OnpremRpc");
}

TEST_F(Hub, HandshakeRecordByRole) {
  struct Case {
    const char* name;
    bool onprem, vpn, global, login;
    model::WsAuth want;
  } cases[] = {
      {"cloud side", false, false, false, false, {"auth", false, "the-pair", false, "", "", ""}},
      {"on-prem VPN", true, true, false, false, {"auth", true, "the-pair", true, "", "", ""}},
      {"on-prem SSO", true, false, false, true, {"auth", true, "the-pair", false, "tok", "user", "user@example.com"}},
      {"global", true, true, true, false, {"private_auth", true, "the-pair", false, "", "", ""}},
  };
  int handshakes = 0, closes = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogLines logs;
    LoopClient lc(Conf(tc.onprem, tc.vpn, tc.global));
    auto login = std::make_shared<StubLogin>();
    if (tc.login) lc.client->SetLogin(login);
    EXPECT_EQ(lc.client->State(), "init");
    lc.Start();
    ASSERT_TRUE(WaitFor([&] { return lc.client->State() == "ready"; }));
    auto seen = hub->Snapshot();
    ASSERT_EQ(seen.handshakes.size(), size_t(handshakes + 1));
    model::WsAuth got;
    ASSERT_FALSE(zjson::Unmarshal(seen.handshakes.back(), got)) << seen.handshakes.back();
    EXPECT_EQ(got.Type, tc.want.Type);
    EXPECT_EQ(got.Onprem, tc.want.Onprem);
    EXPECT_EQ(got.Pair, tc.want.Pair);
    EXPECT_EQ(got.VPN, tc.want.VPN);
    EXPECT_EQ(got.Token, tc.want.Token);
    EXPECT_EQ(got.Name, tc.want.Name);
    EXPECT_EQ(got.Email, tc.want.Email);
    if (tc.login) {
      EXPECT_EQ(login->refreshes, 1);
    }
    EXPECT_EQ(login->logins, tc.login ? 1 : 0);
    ++handshakes;
    // Two tunnel connections beside "/ws", all three with the same headers.
    EXPECT_TRUE(WaitFor([&] { return hub->Snapshot().tunnels == 2 * handshakes; }));
    auto dialled = hub->Snapshot();
    ASSERT_EQ(dialled.origins.size(), size_t(3 * handshakes));
    for (std::size_t i = 0; i < dialled.origins.size(); ++i) {
      EXPECT_EQ(dialled.origins[i], "127.0.0.1:" + std::to_string(hub->port()));
      EXPECT_EQ(dialled.extensions[i], "permessage-deflate; client_max_window_bits, x-webkit-deflate-frame");
      EXPECT_EQ(dialled.protocols[i], "zyltunnel-v3");
    }
    EXPECT_EQ(logs.Count("connecting to ws://127.0.0.1:" + std::to_string(hub->port()) + "/ws w/ cloud_mode: " +
                         (tc.onprem ? "false" : "true")),
              1);
    EXPECT_NE(lc.client->Wsp(), nullptr);
    EXPECT_NE(lc.client->Wst(), nullptr);

    // An interrupt sends a close frame with code 1000 and ends with status 0.
    lc.Stop();
    EXPECT_EQ(lc.exitCode, 0);
    ++closes;
    EXPECT_TRUE(WaitFor([&] { return hub->Snapshot().closeCodes.size() == size_t(closes); }));
    EXPECT_EQ(hub->Snapshot().closeCodes.back(), 1000);
  }
}

TEST_F(Hub, AnswersOtherThanYes) {
  struct Case {
    std::string reply;
    bool admitted;
    std::string doneText;  // the done report that a refusal leads to
  } cases[] = {
      {"no", false, "Received done. Authentication failedReceived auth failure. Try renewing the token"},
      {R"({"type":"auth","reply":"yes"})", false, "Received done. Authentication failedAuthentication failed. Reply: auth"},
      {"{not json", false, "Received done. Authentication failedAuthentication responce error: "},
      {"whatever", true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    LogLines log;
    hub->SetReply(tc.reply);
    auto before = hub->Snapshot().handshakes.size();
    LoopClient lc(Conf(false, false), clib::Options{.tick = std::chrono::milliseconds(50)});
    lc.Start();
    if (tc.admitted) {
      ASSERT_TRUE(WaitFor([&] { return lc.client->State() == "ready"; }));
    } else {
      // Refused: reported as a lost connection, closed and dialled again.
      ASSERT_TRUE(WaitFor([&] { return hub->Snapshot().handshakes.size() >= before + 2; }));
      EXPECT_GE(log.Count(tc.doneText), 1) << tc.doneText;
      EXPECT_GE(log.Count("Event close: State: reconnect"), 1);
      EXPECT_NE(lc.client->State(), "ready");
    }
    lc.Stop();
    EXPECT_EQ(lc.exitCode, 0);
    // Nothing of the client runs on once its loop ended: the thread that
    // served the connection is gone too, and the client goes with its
    // last holder, here, not later on a thread of its own.
    std::weak_ptr<clib::Client> weak = lc.client;
    lc.client.reset();
    EXPECT_TRUE(weak.expired());
  }
}

TEST_F(Hub, MismatchAndFailedLoginEndWithStatusOne) {
  {
    LogLines log;
    hub->SetReply("mismatch");
    LoopClient lc(Conf(false, false));
    lc.Start();
    lc.Join();
    EXPECT_EQ(lc.exitCode, 1);
    EXPECT_EQ(log.Count("Received auth failure. Incorrect pair authorization. Exiting"), 1);
  }
  {
    LogLines log;
    hub->SetReply("yes");
    LoopClient lc(Conf(true, false));
    auto login = std::make_shared<StubLogin>();
    login->loginOk = false;
    lc.client->SetLogin(login);
    lc.Start();
    lc.Join();
    EXPECT_EQ(lc.exitCode, 1);
    EXPECT_EQ(log.Count("Authentication Failed: login refused \n"), 1);
    EXPECT_EQ(hub->Snapshot().handshakes.size(), 1u);  // only the first block's
  }
}

// Ready is a future: each time the client gets to "ready" it completes,
// and a call made right then goes out on the new connection.
TEST_F(Hub, RedialsAfterADroppedConnection) {
  LogLines log;
  LoopClient lc(Conf(false, false), clib::Options{.tick = std::chrono::milliseconds(50)});
  auto ready = lc.client->Ready();
  EXPECT_EQ(ready.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  lc.Start();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ready.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto call = lc.client->CallMulti("OnpremRpc.GetAttrib", zylrpc::Incoming{});
    ASSERT_TRUE(call.has_value());
    ASSERT_TRUE(WaitFor([&] { return hub->Snapshot().frames.size() == std::size_t(round); }));
    EXPECT_NE(hub->Snapshot().frames.back().find("OnpremRpc.GetAttrib"), std::string::npos);
    EXPECT_EQ(hub->Snapshot().admitted, round);
    if (round == 3) break;
    hub->DropAll();
    // A new future once the connection is lost.
    ASSERT_TRUE(WaitFor([&] { return lc.client->State() != "ready"; }));
    ready = lc.client->Ready();
  }
  EXPECT_GE(log.Count("Event close: State: reconnect"), 1);
  EXPECT_EQ(log.Count("Event tic:"), 0);  // "tic" never completes
  // The replaced tunnel connections were given up: three connections are open.
  EXPECT_TRUE(WaitFor([&] { return hub->Snapshot().open == 3; }));
}

// A hub that stops reading never holds the run loop: an interrupt ends the
// client within two seconds with status 0, whether the loop waits for the
// handshake's answer or the client's writes are stuck on a full connection
// (the ticks keep pinging meanwhile).
TEST_F(Hub, InterruptEndsTheClientWhileTheHubStopsReading) {
  struct Case {
    const char* name;
    FakeHub::Deaf deaf;
  } cases[] = {
      {"deaf from the start", FakeHub::Deaf::FromStart},
      {"deaf after admission, writes stuck", FakeHub::Deaf::AfterAdmission},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogLines log;
    hub->SetDeaf(tc.deaf);
    const int deafBefore = hub->Snapshot().deaf;
    LoopClient lc(Conf(false, false), clib::Options{.tick = std::chrono::milliseconds(50)});
    Unstick unstick{*hub};
    lc.Start();
    ASSERT_TRUE(WaitFor([&] { return hub->Snapshot().deaf > deafBefore; }));
    if (tc.deaf == FakeHub::Deaf::AfterAdmission) {
      ASSERT_TRUE(WaitFor([&] { return lc.client->State() == "ready"; }));
      Flood(*lc.client);
      ASSERT_TRUE(WritesStuck());
    }
    // Several ticks while the hub reads nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lc.client->Interrupt();
    EXPECT_TRUE(WaitFor([&] { return lc.exitCode.load() != -1; }, std::chrono::seconds(2)));
    EXPECT_EQ(lc.exitCode, 0);
    EXPECT_EQ(log.Count("interrupt"), 1);
  }
}

// A write to a hub that takes nothing ends with its connection once no byte
// was taken for the stall limit: the ping waiting beside it fails, and the
// client closes the connection and dials again.
TEST_F(Hub, PingFailsOnAStalledConnectionAndTheClientRedials) {
  LogLines log;
  hub->SetDeaf(FakeHub::Deaf::AfterAdmission);
  LoopClient lc(Conf(false, false),
                clib::Options{.tick = std::chrono::milliseconds(50), .writeStall = std::chrono::seconds(1)});
  Unstick unstick{*hub};
  lc.Start();
  ASSERT_TRUE(WaitFor([&] { return lc.client->State() == "ready"; }));
  hub->SetDeaf(FakeHub::Deaf::No);  // the next session reads
  Flood(*lc.client);
  ASSERT_TRUE(WaitFor([&] { return hub->Snapshot().admitted == 2; }));
  EXPECT_GE(log.Count("Error sending ping 127.0.0.1:" + std::to_string(hub->port()) + "\n"), 1);
  EXPECT_GE(log.Count("websocket write: no progress for 1000 ms"), 1);
  EXPECT_TRUE(WaitFor([&] { return lc.client->State() == "ready"; }));
  // The new connection carries calls.
  auto call = lc.client->CallMulti("OnpremRpc.Readdir", zylrpc::Incoming{});
  ASSERT_TRUE(call.has_value());
  EXPECT_TRUE(WaitFor([&] {
    auto f = hub->Snapshot().frames;
    return !f.empty() && f.back().find("OnpremRpc.Readdir") != std::string::npos;
  }));
  lc.Stop();
  EXPECT_EQ(lc.exitCode, 0);
}

// The same for the program: SIGINT ends zylc within two seconds with status
// 0 while the hub reads nothing, before admission or with zylc's replies
// stuck on the connection.
TEST_F(Hub, ZylcEndsOnInterruptWhileTheHubStopsReading) {
  const std::string home = dir + "/zylc";
  std::filesystem::create_directories(home);
  std::ofstream(home + "/.zylc.toml") << "[Server]\ncertificate = \"" << pki.caFile << "\"\n";
  // Replies to these requests are far more than a connection buffers.
  const std::string big = dir + "/big.bin";
  {
    std::ofstream f(big, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> buf((1 << 20) / 8);
    for (int mib = 0; mib < 48; ++mib) {
      for (auto& w : buf) w = rng();
      f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 8));
    }
  }
  std::vector<std::string> requests;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    birpc::Message m;
    m.Type = "rpc";
    m.ID = id;
    m.Func = "OnpremRpc.Getfile";
    zylrpc::Incoming in;
    in.Message = big;
    m.Args = zjson::Marshal(in);
    requests.push_back(birpc::MarshalMessage(m));
  }
  struct Case {
    const char* name;
    FakeHub::Deaf deaf;
  } cases[] = {
      {"deaf from the start", FakeHub::Deaf::FromStart},
      {"deaf after admission, replies stuck", FakeHub::Deaf::AfterAdmission},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    hub->SetDeaf(tc.deaf, requests);
    const int deafBefore = hub->Snapshot().deaf;
    Child zylc({ZYLC_BIN, "--url", "127.0.0.1", "--port", std::to_string(hub->port()), "--pair", "the-pair", "--VPN",
                "--debugport", "0"},
               home, {"PATH=/usr/bin:/bin", "HOME=" + home}, dir + "/zylc-" + std::to_string(deafBefore) + ".log");
    Unstick unstick{*hub};
    ASSERT_TRUE(WaitFor([&] { return hub->Snapshot().deaf > deafBefore; })) << zylc.Log();
    if (tc.deaf == FakeHub::Deaf::AfterAdmission) {
      ASSERT_TRUE(WritesStuck()) << zylc.Log();
    }
    // Ticks (one a second) while the hub reads nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    zylc.Signal(SIGINT);
    EXPECT_TRUE(WaitFor([&] { return !zylc.Running(); }, std::chrono::seconds(2))) << zylc.Log();
    hub->DropAll();
    EXPECT_EQ(zylc.Wait(), 0) << zylc.Log();
    EXPECT_EQ(zylc.Count("interrupt"), 1) << zylc.Log();
  }
}

TEST_F(Hub, PartlyFailedDialClosesWhatItOpened) {
  hub->SetRefuseTunnels(true);
  LogLines log;
  LoopClient lc(Conf(false, false), clib::Options{.tick = std::chrono::milliseconds(50)});
  lc.Start();
  ASSERT_TRUE(WaitFor([&] { return log.Count("connecting to ws://127.0.0.1:") >= 5; }));
  EXPECT_TRUE(WaitFor([&] { return hub->Snapshot().open == 0; }));
  EXPECT_EQ(hub->Snapshot().admitted, 0);
  EXPECT_EQ(lc.client->State(), "reconnect");
  // An interrupt without a connection: "kill" is cancelled, the process still ends.
  lc.Stop();
  EXPECT_EQ(lc.exitCode, 0);
}

TEST_F(Hub, WrongAuthorityKeepsRedialingWithoutLeaking) {
  testsupport::TempDir otherDir("zylc-otherca");
  auto other = testsupport::MakeTestPki(otherDir);
  auto conf = Conf(false, false);
  conf->Server.Cert = other.caFile;
  LogLines log;
  LoopClient lc(conf, clib::Options{.tick = std::chrono::milliseconds(20)});
  lc.Start();
  ASSERT_TRUE(WaitFor([&] { return log.Count("connecting to") >= 5; }));
  int fds = OpenFds();
  ASSERT_TRUE(WaitFor([&] { return log.Count("connecting to") >= 30; }));
  EXPECT_LE(OpenFds(), fds + 2);
  EXPECT_EQ(hub->Snapshot().admitted, 0);
  EXPECT_EQ(lc.client->State(), "reconnect");
}

TEST(ClientCalls, BeforeAnyConnectionNotReady) {
  auto c = clib::Client::New(command::NewClientConfig("127.0.0.1", "1", "", "0", false, "", false, "p", 10, false));
  zylrpc::Outgoing o;
  EXPECT_EQ(c->Call("OnpremRpc.GetAttrib", zylrpc::Incoming{}, o).text(), "rpc channel not ready");
  auto m = c->CallMulti("OnpremRpc.Readdir", zylrpc::Incoming{});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "rpc channel not ready");
  std::vector<zylrpc::FileInfoWithLink> list;
  std::int64_t cerr = 0;
  EXPECT_TRUE(c->Readdir("/x", "", list, cerr));
  EXPECT_EQ(cerr, 5);
  std::int64_t stream = 0;
  cerr = 0;
  testsupport::TempDir dir("zylc-calls");
  std::string f = dir + "/f";
  std::FILE* fp = std::fopen(f.c_str(), "w");
  std::fclose(fp);
  // The stream's call cannot be made: the close does not wait for ever and
  // reports the failure.
  EXPECT_FALSE(c->PutfileAsync(f, "/remote/f", &stream, cerr));
  EXPECT_GE(stream, 1);
  EXPECT_EQ(c->StreamWrite(stream, "abc", 0, cerr), 0);
  EXPECT_FALSE(c->CloseStream(stream, f, cerr));
  EXPECT_EQ(cerr, 5);
  // Invalid stream numbers.
  cerr = 0;
  EXPECT_EQ(c->StreamWrite(0, "abc", 0, cerr), 0);
  EXPECT_EQ(cerr, -1);
  cerr = 0;
  EXPECT_FALSE(c->CloseStream(0, f, cerr));
  EXPECT_EQ(cerr, 0);
}
