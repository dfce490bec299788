// The in-process tunnel: ConnectTunnel starts a tunnel client over one of
// the client's own "/tunnel" websockets, against a stand-in hub whose
// "/tunnel" is a tunnel server.
#include <gtest/gtest.h>

#include "pkg/clib/dbgapi.h"
#include "pkg/zyltunnel/client/client.h"
#include "pkg/zyltunnel/share/testnet.h"
#include "tests/client/fakehub.h"
#include "tests/client/harness.h"
#include "tests/support/files.h"
#include "tests/support/tls.h"

using namespace clienttest;
namespace tn = share::testnet;

namespace {

// At the test's end the tunnels end with their websockets, and the test
// waits until nothing of them runs: a tunnel thread still running at the
// process's exit would meet the statics going.
struct EndTunnels {
  FakeHub& hub;
  ~EndTunnels() {
    hub.DropAll();
    clib::WaitForTunnels();
  }
};

// A stand-in hub that serves "/tunnel", an echo service and a client
// configuration for it; the token source is the test's while this lives.
struct TunnelSetup {
  testsupport::TempDir dir{"zylc-tunnel"};
  testsupport::TestPki pki = testsupport::MakeTestPki(dir);
  FakeHub hub{pki};
  EndTunnels end{hub};
  tn::EchoServer echo;
  std::shared_ptr<command::ServerConfig> conf;

  TunnelSetup() {
    hub.ServeTunnels(true);
    client::SetDefaultTokenSource([]() -> zerr::Result<std::string> { return std::string("tok-z"); });
    conf = command::NewClientConfig("127.0.0.1", std::to_string(hub.port()), "", "0", false, "", false, "the-pair",
                                    10, false);
    conf->Server.Cert = pki.caFile;
  }
  ~TunnelSetup() { client::SetDefaultTokenSource(nullptr); }
};

std::string RoundTrip(int port, const std::string& data) {
  int fd = tn::Connect(port);
  if (fd < 0) return "no connection";
  std::string back = tn::RoundTrip(fd, data);
  ::close(fd);
  return back;
}

TEST(ConnectTunnel, RunsOverTheClientsOwnWebsocketOneTunnelEach) {
  TunnelSetup t;
  auto& hub = t.hub;
  auto& echo = t.echo;
  auto conf = t.conf;
  LoopClient lc(conf);
  lc.Start();
  ASSERT_TRUE(WaitFor([&] { return lc.client->State() == "ready"; }));
  clib::Dbgapi api(lc.client, "the-pair");
  std::string server = "https://127.0.0.1:" + std::to_string(hub.port());
  std::string target = "127.0.0.1:" + std::to_string(echo.port());
  auto fwd = [&](int port) { return "127.0.0.1:" + std::to_string(port) + ":" + target; };

  // Refused before anything starts; the client goes on.
  struct {
    std::string life, params, err;
  } refused[] = {
      {"permanent", "-bogus " + server + " 3000", "Please see zyltunnel help: flag provided but not defined: -bogus"},
      {"permanent", server, "A server and least one remote is required"},
      {"temporary", "", "A server and least one remote is required"},
      {"temporary", server + " R:socks", "client: Failed to decode remote 'R:socks'"},
      {"permanent", "-TLS=false ws://127.0.0.1:1 3000", "client: plain mode (--TLS=false) needs --fingerprint"},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.params);
    auto r = api.ConnectTunnel({"the-pair", tc.life, tc.params});
    EXPECT_EQ(r.value, "TunnelArg Failed");
    EXPECT_EQ(r.err.text().rfind(tc.err, 0), 0u) << r.err.text();
  }
  EXPECT_EQ(lc.client->State(), "ready");
  EXPECT_EQ(hub.TunnelConfigs().size(), 0u);

  int p1 = tn::FreePort(), p2 = tn::FreePort(), p3 = tn::FreePort();
  auto r = api.ConnectTunnel({"the-pair", "permanent", server + " " + fwd(p1)});
  ASSERT_EQ(r.value, "TunnelArg started") << r.err.text();
  ASSERT_TRUE(WaitFor([&] { return hub.TunnelConfigs().size() == 1; }));
  EXPECT_NE(hub.TunnelConfigs()[0].find("\"ZylToken\":\"tok-z\""), std::string::npos) << hub.TunnelConfigs()[0];
  std::string data(1 << 20, 'q');
  // The hub sees the config before the client has taken the connection into use.
  EXPECT_TRUE(WaitFor([&] { return RoundTrip(p1, data) == data; }));

  // The permanent websocket carries its tunnel: a second one is refused.
  r = api.ConnectTunnel({"the-pair", "permanent", server + " " + fwd(p2)});
  EXPECT_EQ(r.value, "TunnelArg Failed");
  // The temporary one is free.
  r = api.ConnectTunnel({"the-pair", "temporary", server + " " + fwd(p3)});
  ASSERT_EQ(r.value, "TunnelArg started") << r.err.text();
  ASSERT_TRUE(WaitFor([&] { return hub.TunnelConfigs().size() == 2; }));
  EXPECT_TRUE(WaitFor([&] { return RoundTrip(p3, "temporary") == "temporary"; }));
  EXPECT_EQ(RoundTrip(p1, "permanent"), "permanent");

  // The tunnels' ends leave the client running.
  hub.DropAll();
  // Both tunnels have ended once their listeners are gone.
  auto closed = [](int port) {
    int fd = tn::Connect(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  };
  ASSERT_TRUE(WaitFor([&] { return closed(p1) && closed(p3); }));
  ASSERT_TRUE(WaitFor([&] { return lc.client->State() == "ready"; }));
  lc.Stop();
  EXPECT_EQ(lc.exitCode, 0);
}

// A running tunnel keeps what its websocket needs: the client that started
// it may stop and go first, and the tunnel still works and ends cleanly.
TEST(ConnectTunnel, OutlivesTheClientThatStartedIt) {
  TunnelSetup t;
  auto& hub = t.hub;
  auto& echo = t.echo;
  auto conf = t.conf;
  auto lc = std::make_unique<LoopClient>(conf);
  lc->Start();
  ASSERT_TRUE(WaitFor([&] { return lc->client->State() == "ready"; }));
  int port = tn::FreePort();
  {
    clib::Dbgapi api(lc->client, "the-pair");
    std::string params = "https://127.0.0.1:" + std::to_string(hub.port()) + " 127.0.0.1:" + std::to_string(port) +
                         ":127.0.0.1:" + std::to_string(echo.port());
    auto r = api.ConnectTunnel({"the-pair", "permanent", params});
    ASSERT_EQ(r.value, "TunnelArg started") << r.err.text();
  }
  ASSERT_TRUE(WaitFor([&] { return RoundTrip(port, "before") == "before"; }));
  lc->Stop();
  lc.reset();
  EXPECT_EQ(RoundTrip(port, "after"), "after");
  hub.DropAll();
  EXPECT_TRUE(WaitFor([&] {
    int fd = tn::Connect(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
}

}  // namespace
