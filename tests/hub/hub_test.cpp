// The hub in-process on a TLS listener, driven by raw websocket clients
// that write their own handshake and envelope frames.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/zflow/ws_hub.h"
#include "app/zflow/ws_router.h"
#include "pkg/httpx/server.h"
#include "model/wsauth.h"
#include "pkg/util/zjson/json.h"
#include "pkg/util/zlog/log.h"
#include "tests/hub/hubtest.h"
#include "tests/support/loglines.h"
#include "tests/support/peers.h"

using hubtest::AuthFrame;
using hubtest::Raw;
using testsupport::WaitFor;

namespace {

const std::string kYes = R"({"type":"auth_reply","reply":"yes"})";
const std::string kNo = R"({"type":"auth_reply","reply":"no"})";
const std::string kMismatch = R"({"type":"auth_reply","reply":"mismatch"})";

// The log lines, with a wait for a number of them.
struct Logs : testsupport::LogLines {
  bool WaitCount(const std::string& needle, int n) {
    return WaitFor([&] { return Count(needle) >= n; });
  }
};

zflow::HubOptions Options(std::string pair, bool global = false) {
  zflow::HubOptions o;
  o.pair = std::move(pair);
  o.global = global;
  o.validateToken = [](const std::string& t) { return t == "good-token"; };
  return o;
}

// A message frame as a client writes it; dst is the raw JSON value.
std::string Envelope(const std::string& dst, std::uint64_t id, const std::string& fn = "OnpremRpc.Getfile",
                     const std::string& args = R"({"message":"/x"})") {
  return R"({"dst":)" + dst + R"(,"type":"\"rpc\"","id":")" + std::to_string(id) + R"(","fn":")" + fn +
         R"(","args":)" + args + R"(,"more":0})";
}

// The id field of a relayed envelope.
std::uint64_t IdOf(const std::string& frame) {
  birpc::Message m;
  EXPECT_FALSE(birpc::DecodeMessage(frame, m)) << frame;
  return m.ID;
}
std::int64_t DstOf(const std::string& frame) {
  birpc::Message m;
  EXPECT_FALSE(birpc::DecodeMessage(frame, m)) << frame;
  return m.Dst;
}

}  // namespace

TEST(HubRecords, HandshakeEncodings) {
  model::WsAuth a;
  a.Onprem = true;
  a.Pair = "p";
  EXPECT_EQ(zjson::Marshal(a), R"({"onprem":true,"pair":"p","vpn":false,"token":"","name":"","email":""})");
  a.Type = "private_auth";
  EXPECT_EQ(zjson::Marshal(a).substr(0, 24), R"({"type":"private_auth",")");
  EXPECT_EQ(zjson::Marshal(model::PartWsm{}), R"({"type":"","onprem":false,"pair":"","vpn":false})");
  model::WsAuthReply r;
  r.Reply = "yes";
  EXPECT_EQ(zjson::Marshal(r), kYes);
}

// Admission rules: one fresh connection per case; a case may send several
// frames, each with the answer it expects ("" = none: proven by the answer
// to the next frame coming first).
TEST(HubHandshake, AdmissionTable) {
  struct Step {
    std::string frame;
    std::string reply;
    bool binary = false;  // sent as a binary frame
  };
  struct Case {
    const char* name;
    bool global;
    std::string pair;  // the hub's
    std::vector<Step> steps;
    const char* log;  // a line the case must log
  };
  const std::string big(70 << 10, ' ');
  const Case cases[] = {
      {"off-prem, right pair", false, "p1", {{AuthFrame(false, "p1"), kYes}}, "Register: "},
      {"off-prem, wrong pair", false, "p1", {{AuthFrame(false, "p2"), kMismatch}},
       "Incorrect Auth Pairing from onprem false"},
      {"off-prem, the pair's first bytes only", false, "p1", {{AuthFrame(false, "p"), kMismatch}}, nullptr},
      {"off-prem, the pair and more", false, "p1", {{AuthFrame(false, "p12"), kMismatch}}, nullptr},
      {"off-prem in VPN mode, wrong pair", false, "p1", {{AuthFrame(false, "", true), kMismatch}}, nullptr},
      {"off-prem, token but no pair", false, "p1", {{AuthFrame(false, "", false, "good-token"), kMismatch}}, nullptr},
      {"both pairs empty", false, "", {{AuthFrame(false, ""), kYes}}, nullptr},
      {"on-prem in VPN mode by pair", false, "p1", {{AuthFrame(true, "p1", true), kYes}}, nullptr},
      {"on-prem in VPN mode, wrong pair", false, "p1", {{AuthFrame(true, "x", true), kMismatch}},
       "Incorrect Auth Pairing from onprem true"},
      {"on-prem by token, wrong pair", false, "p1", {{AuthFrame(true, "zz", false, "good-token"), kYes}}, nullptr},
      {"on-prem, bad token then good token", false, "p1",
       {{AuthFrame(true, "p1", false, "bad"), kNo}, {AuthFrame(true, "", false, "good-token"), kYes}},
       "Authentication from 127.0.0.1:"},
      {"not JSON, then a handshake", false, "p1", {{"hello", ""}, {AuthFrame(false, "p1"), kYes}},
       "Authentication from 127.0.0.1:"},
      {"head of wrong type, then a handshake", false, "p1",
       {{R"({"onprem":"yes"})", ""}, {AuthFrame(false, "p1"), kYes}}, nullptr},
      {"head decodes, record does not", false, "p1", {{R"({"pair":"p1","token":5})", kNo}}, "Unmarshal error : "},
      {"global, private_auth with the pair", true, "g1", {{AuthFrame(false, "g1", false, "", "private_auth"), kYes}},
       nullptr},
      {"global, private_auth without the pair", true, "g1", {{AuthFrame(false, "", false, "", "private_auth"), kMismatch}},
       nullptr},
      {"global, on-prem token is not enough", true, "g1", {{AuthFrame(true, "", false, "good-token"), kMismatch}},
       nullptr},
      {"handshake frame over 64 KiB", false, "p1", {{R"({"pair":")" + big + R"("})", "ERR:"}}, nullptr},
      // Text messages must be UTF-8, before admission and after it.
      {"handshake text not UTF-8", false, "p1", {{"{\"pair\":\"p1\xff\"}", "ERR:"}},
       "a message that is not UTF-8"},
      {"envelope text not UTF-8", false, "p1",
       {{AuthFrame(false, "p1"), kYes}, {"{\"dst\":1,\"func\":\"OnpremRpc.Get\xc3(\"}", "ERR:"}},
       "a message that is not UTF-8"},
      // Relayed messages go on as text, so a binary one is held to the same.
      {"envelope binary not UTF-8", false, "p1",
       {{AuthFrame(false, "p1"), kYes}, {"{\"dst\":1,\"func\":\"X.Y\",\"args\":\"\xff\"}", "ERR:", true}},
       "a message that is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logs logs;
    hubtest::InProcessHub h(Options(c.pair, c.global));
    hubtest::ClientIo io;
    Raw raw(io.ioc(), h.Url(), h.pki.caFile);
    ASSERT_TRUE(raw.ok());
    for (const auto& s : c.steps) {
      // The hub may close on an oversized frame while it is still being
      // written, so only that case may see the send fail.
      auto err = s.binary ? raw.conn()->WriteBinary(s.frame) : raw.Send(s.frame);
      if (s.reply != "ERR:") {
        ASSERT_FALSE(err) << err.text();
      }
      if (s.reply.empty()) continue;
      std::string got = raw.Read();
      if (s.reply == "ERR:") {
        EXPECT_EQ(got.substr(0, 4), "ERR:") << got;
      } else {
        EXPECT_EQ(got, s.reply);
      }
    }
    bool admitted = c.steps.back().reply == kYes;
    EXPECT_TRUE(WaitFor([&] { return h.hub().Registered() == (admitted ? 1u : 0u); }));
    if (c.log) {
      EXPECT_TRUE(logs.WaitCount(c.log, 1)) << c.log;
    }
  }
}

TEST(HubHandshake, AttemptsAreCappedAndFramesCounted) {
  auto o = Options("p1");
  o.handshakeAttempts = 3;
  hubtest::InProcessHub h(o);
  hubtest::ClientIo io;
  Raw raw(io.ioc(), h.Url(), h.pki.caFile);
  ASSERT_TRUE(raw.ok());
  // Frames of a session not admitted yet count as off-prem traffic.
  auto before = zflow::ReadSize(false), beforeOn = zflow::ReadSize(true);
  EXPECT_EQ(raw.Handshake(AuthFrame(false, "bad")), kMismatch);
  EXPECT_EQ(zflow::ReadSize(false) - before, AuthFrame(false, "bad").size());
  EXPECT_EQ(zflow::ReadSize(true), beforeOn);
  EXPECT_EQ(raw.Handshake(AuthFrame(true, "", false, "bad")), kNo);
  // The third refusal ends the connection, answered or not.
  ASSERT_FALSE(raw.Send("not json"));
  EXPECT_EQ(raw.Read().substr(0, 4), "ERR:");
  EXPECT_EQ(h.hub().Registered(), 0u);
}

// A websocket upgrade of path on a new plain connection to the port, with
// extra header lines; the answer's head. The connection stays open in fd.
std::string UpgradeHead(int port, const std::string& path, const std::string& extra, int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "";
  std::string req = "GET " + path +
                    " HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                    extra + "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

// Echoes, which need no credential, fill their own places only: an
// admitted caller still gets a job route's.
TEST(Routes, EchoesCannotTakeTheAdmittedRoutesPlaces) {
  auto root = httpx::Router::New();
  zflow::ZflowOptions zo;
  zo.hub = Options("p1");
  zo.maxUpgraded = 2;
  auto hub = zflow::InitZylflowServer(*root, std::move(zo));
  httpx::Server srv(std::static_pointer_cast<const httpx::Router>(root));
  ASSERT_FALSE(srv.Listen("127.0.0.1:0"));
  ASSERT_FALSE(srv.Start());
  int echoes[2];
  for (int& fd : echoes) (void)UpgradeHead(srv.Port(), "/echo", "", fd);
  int stat = -1;
  std::string admitted = UpgradeHead(srv.Port(), "/stat", "X-Zylvanta-Pair: p1\r\n", stat);
  int third = -1;
  std::string echo = UpgradeHead(srv.Port(), "/echo", "", third);
  for (int fd : {echoes[0], echoes[1], stat, third}) ::close(fd);
  hub->Close();
  srv.Stop();
  EXPECT_NE(admitted.find(" 101 "), std::string::npos) << admitted;
  EXPECT_NE(echo.find(" 503 "), std::string::npos) << echo;
}

// Sessions beyond the cap, admitted or not, are refused at the upgrade;
// a place that frees up is taken again.
TEST(HubHandshake, SessionsAreCapped) {
  auto o = Options("p1");
  o.maxSessions = 2;
  hubtest::InProcessHub h(o);
  hubtest::ClientIo io;
  auto dial = [&] {
    wetsock::DialOptions d;
    d.caFile = h.pki.caFile;
    d.timeout = std::chrono::seconds(10);
    return wetsock::Dial(io.ioc(), h.Url(), d);
  };
  auto first = dial(), second = dial();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  auto third = dial();
  ASSERT_FALSE(third);
  (*first)->CloseNow();
  first = dial();  // refused until the closed session is gone
  EXPECT_TRUE(WaitFor([&] { return first || (first = dial()); }));
}

// A connection that is never admitted has the admission deadline's time,
// however long the read deadline, and no more: pongs do not extend it.
TEST(HubHandshake, UnadmittedConnectionHasTheAdmissionDeadline) {
  Logs logs;
  auto o = Options("p1");
  o.admitTimeout = std::chrono::seconds(1);
  o.watchTick = std::chrono::milliseconds(50);
  hubtest::InProcessHub h(o);
  hubtest::ClientIo io;
  Raw raw(io.ioc(), h.Url(), h.pki.caFile);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.Handshake(AuthFrame(false, "bad")), kMismatch);
  std::atomic<bool> reading{true};
  std::thread pinger([&] {
    while (reading) {
      (void)raw.conn()->Ping();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_EQ(raw.Read().substr(0, 4), "ERR:");
  reading = false;
  pinger.join();
  EXPECT_TRUE(logs.WaitCount("not admitted within 1000 ms", 1));
}

// Upgrades that never send a handshake frame fill every place, and are
// closed at the admission deadline: a real peer then gets in, and an
// admitted session outlives that deadline.
TEST(HubHandshake, IdleUpgradesFreeTheirPlaces) {
  auto o = Options("p1");
  o.maxSessions = 3;
  o.admitTimeout = std::chrono::seconds(1);
  o.watchTick = std::chrono::milliseconds(50);
  hubtest::InProcessHub h(o);
  hubtest::ClientIo io;
  auto dial = [&] {
    wetsock::DialOptions d;
    d.caFile = h.pki.caFile;
    d.timeout = std::chrono::seconds(10);
    return wetsock::Dial(io.ioc(), h.Url(), d);
  };
  Raw admitted(io.ioc(), h.Url(), h.pki.caFile);
  ASSERT_EQ(admitted.Handshake(AuthFrame(false, "p1")), kYes);
  auto idle1 = dial(), idle2 = dial();
  ASSERT_TRUE(idle1);
  ASSERT_TRUE(idle2);
  ASSERT_FALSE(dial());  // every place taken
  std::shared_ptr<wetsock::Conn> peer;
  ASSERT_TRUE(WaitFor([&] {
    auto c = dial();
    if (c) peer = *c;
    return peer != nullptr;
  }));
  ASSERT_FALSE(peer->WriteText(AuthFrame(true, "p1", true)));
  std::string reply;
  ASSERT_FALSE(peer->Read(reply));
  EXPECT_EQ(reply, kYes);
  EXPECT_EQ(h.hub().Registered(), 2u);
  // The session admitted first is still relayed to.
  ASSERT_FALSE(peer->WriteText(Envelope(R"("0")", 7)));
  EXPECT_EQ(IdOf(admitted.Read()), 7u);
}

// Relay rules with three admitted sessions: on-prem O (id 1), cloud C1 (id 2)
// and cloud C2 (id 3).
TEST(HubRelay, RulesTable) {
  Logs logs;
  hubtest::InProcessHub h(Options("p"));
  hubtest::ClientIo io;
  auto admit = [&](bool onprem, std::size_t n) {
    auto r = std::make_unique<Raw>(io.ioc(), h.Url(), h.pki.caFile);
    EXPECT_EQ(r->Handshake(AuthFrame(onprem, "p", true)), kYes);
    EXPECT_EQ(h.hub().Registered(), n);  // registered before the answer
    return r;
  };
  auto O = admit(true, 1), C1 = admit(false, 2), C2 = admit(false, 3);
  std::map<std::string, Raw*> by = {{"O", O.get()}, {"C1", C1.get()}, {"C2", C2.get()}};
  std::map<std::string, std::string> idOf = {{"O", "\"1\""}, {"C1", "\"2\""}, {"C2", "\"3\""}};

  struct Case {
    const char* name;
    const char* from;
    std::string frame;
    const char* to;      // nullptr: dropped
    std::int64_t dst;    // as delivered
    const char* log;     // a line a drop must log (nullptr: silent)
  };
  const Case cases[] = {
      {"dst 0 from on-prem: latest cloud session", "O", Envelope(R"("0")", 11), "C2", 1, nullptr},
      {"dst 0 from cloud: the on-prem session", "C1", Envelope(R"("0")", 12), "O", 2, nullptr},
      {"dst of the same side", "C1", Envelope(R"("3")", 13), "C2", 2, nullptr},
      {"dst of the other side", "C2", Envelope(R"("2")", 14), "C1", 3, nullptr},
      {"dst of the sender itself", "C1", Envelope(R"("2")", 15), nullptr, 0, nullptr},
      {"unknown dst", "C1", Envelope(R"("99")", 16), nullptr, 0, "Hub.. Lost message ID: 127.0.0.1:"},
      {"dst as a bare number", "C1", Envelope("0", 17), nullptr, 0, "Hub broadcast unmarshal error : "},
      {"args that are no JSON", "C1", Envelope(R"("0")", 18, "X.Y", "{\"a\":}"), nullptr, 0,
       "Hub broadcast unmarshal error : "},
      {"not an envelope", "O", "[1,2]", nullptr, 0, "Hub broadcast unmarshal error : "},
  };
  std::uint64_t marker = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int logged = c.log ? logs.Count(c.log) : 0;
    ASSERT_FALSE(by[c.from]->Send(c.frame));
    if (c.to) {
      std::string got = by[c.to]->Read();
      EXPECT_EQ(DstOf(got), c.dst) << got;
      continue;
    }
    // Dropped: the next envelope of the same sender to every other session
    // arrives first, and the sender hears nothing.
    for (auto& [name, r] : by) {
      if (name == c.from) continue;
      ASSERT_FALSE(by[c.from]->Send(Envelope(idOf[name], ++marker)));
      EXPECT_EQ(IdOf(r->Read()), marker);
    }
    Raw* other = std::string(c.from) == "O" ? C1.get() : O.get();
    ASSERT_FALSE(other->Send(Envelope(idOf[c.from], ++marker)));
    EXPECT_EQ(IdOf(by[c.from]->Read()), marker);
    if (c.log) {
      EXPECT_TRUE(logs.WaitCount(c.log, logged + 1)) << c.log;
    }
  }

  // The receiver gets the hub's encoding of the envelope: keys in their
  // order, unknown keys gone, dst the sender's id; args and result keep
  // their text (line feeds between tokens become blanks).
  ASSERT_FALSE(O->Send("{\n\"more\":0,\"zzz\":1,\"args\":{\"b\":1,\n\"a\":[1,2]},\"fn\":\"X.Y\",\"id\":\"5\","
                       "\"type\":\"\\\"rpc\\\"\",\"dst\":\"0\"}\n"));
  EXPECT_EQ(C2->Read(), "{\"dst\":\"1\",\"type\":\"\\\"rpc\\\"\",\"id\":\"5\",\"fn\":\"X.Y\",\"args\":{\"b\":1, \"a\":[1,2]},\"more\":0}\n");
  ASSERT_FALSE(C1->Send(R"({"dst":"1","id":"9","result":{"k":[true,null,1.5,"\u00e9"]},"more":-1,"error":{"msg":"boom"}})"));
  // A frame without a type travels with an empty one (two quote characters).
  EXPECT_EQ(O->Read(), R"({"dst":"2","type":"\"\"","id":"9","result":{"k":[true,null,1.5,"\u00e9"]},"more":-1,"error":{"msg":"boom"}})" "\n");
  // Both values in one frame, member names in any case, null as absent.
  ASSERT_FALSE(O->Send("{\"Result\":\"r\\u00e9\",\"dst\":\"0\",\"ARGS\":[1,\n2],\"fn\":\"X.Y\"}"));
  EXPECT_EQ(C2->Read(), "{\"dst\":\"1\",\"type\":\"\\\"\\\"\",\"fn\":\"X.Y\",\"args\":[1, 2],\"result\":\"r\\u00e9\",\"more\":0}\n");
  ASSERT_FALSE(O->Send(R"({"dst":"0","args":null,"result":{},"more":2})"));
  EXPECT_EQ(C2->Read(), R"({"dst":"1","type":"\"\"","result":{},"more":2})" "\n");
  // The type goes on as it came: empty, null, or any other text.
  const std::pair<std::string, std::string> types[] = {
      {R"("\"\"")", R"("\"\"")"},
      {"null", R"("\"\"")"},
      {R"("\"rpc\"")", R"("\"rpc\"")"},
      {R"("\"other\"")", R"("\"other\"")"},
  };
  for (const auto& [in, out] : types) {
    ASSERT_FALSE(O->Send(R"({"dst":"0","type":)" + in + R"(,"id":"7","more":-1})"));
    EXPECT_EQ(C2->Read(), R"({"dst":"1","type":)" + out + R"(,"id":"7","more":-1})" "\n") << in;
  }
  // The reply window's members go on, at the end: a request's window, a
  // part's charge and a credit message.
  const std::pair<std::string, std::string> window[] = {
      {R"({"dst":"0","id":"7","fn":"X.Y","args":{},"more":0,"window":4096})",
       R"({"dst":"1","type":"\"\"","id":"7","fn":"X.Y","args":{},"more":0,"window":4096})"},
      {R"({"credit":20,"dst":"0","id":"7","result":{},"more":3})",
       R"({"dst":"1","type":"\"\"","id":"7","result":{},"more":3,"credit":20})"},
      {R"({"dst":"0","id":"7","more":0,"credit":20})", R"({"dst":"1","type":"\"\"","id":"7","more":0,"credit":20})"},
  };
  for (const auto& [in, out] : window) {
    ASSERT_FALSE(O->Send(in));
    EXPECT_EQ(C2->Read(), out + "\n") << in;
  }

  // Ids grow across reconnections; a reply for the old id is lost.
  C2.reset();
  ASSERT_TRUE(WaitFor([&] { return h.hub().Registered() == 2; }));
  auto C3 = admit(false, 3);
  int lost = logs.Count("Hub.. Lost message ID");
  ASSERT_FALSE(O->Send(Envelope(R"("3")", 20)));
  ASSERT_FALSE(C3->Send(Envelope(R"("0")", 21)));
  std::string got = O->Read();
  EXPECT_EQ(IdOf(got), 21u);
  EXPECT_EQ(DstOf(got), 4);
  EXPECT_TRUE(logs.WaitCount("Hub.. Lost message ID", lost + 1));
  ASSERT_FALSE(O->Send(Envelope(R"("0")", 22)));
  EXPECT_EQ(IdOf(C3->Read()), 22u);

  // No session on the other side: lost.
  C1.reset();
  C3.reset();
  ASSERT_TRUE(WaitFor([&] { return h.hub().Registered() == 1; }));
  ASSERT_FALSE(O->Send(Envelope(R"("0")", 23)));
  EXPECT_TRUE(logs.WaitCount("Hub.. Lost message ID", lost + 2));
  EXPECT_GE(logs.Count("Unregister: successful from 127.0.0.1:"), 3);
}

// A session that stops reading holds back only the envelopes sent to it:
// its sender pauses, the other sessions keep talking, and once it reads
// again it gets every envelope, in order.
TEST(HubRelay, SlowReaderDoesNotStallOthers) {
  auto o = Options("p");
  o.sendQueue = 8;
  hubtest::InProcessHub h(o);
  hubtest::ClientIo io;
  auto admit = [&](bool onprem) {
    auto r = std::make_unique<Raw>(io.ioc(), h.Url(), h.pki.caFile);
    EXPECT_EQ(r->Handshake(AuthFrame(onprem, "p", true)), kYes);
    return r;
  };
  auto stuck = admit(false);    // id 1, reads nothing for now
  auto flooder = admit(true);   // id 2
  auto a = admit(true);         // id 3
  auto b = admit(false);        // id 4
  const int N = 600;
  const std::string payload = "\"" + std::string(128 << 10, 'x') + "\"";
  std::atomic<int> sent{0};
  std::thread flood([&] {
    for (int i = 1; i <= N; ++i) {
      if (flooder->Send(Envelope(R"("1")", static_cast<std::uint64_t>(i), "X.Y", payload))) return;
      sent = i;
    }
  });
  // The stuck session's queue is full and envelopes wait at the relay.
  ASSERT_TRUE(WaitFor([&] { return h.hub().Parked() > 0; }, std::chrono::seconds(60)));
  for (int i = 1; i <= 50; ++i) {
    ASSERT_FALSE(a->Send(Envelope(R"("4")", static_cast<std::uint64_t>(i))));
    EXPECT_EQ(IdOf(b->Read()), static_cast<std::uint64_t>(i));
    ASSERT_FALSE(b->Send(Envelope(R"("3")", static_cast<std::uint64_t>(i))));
    EXPECT_EQ(IdOf(a->Read()), static_cast<std::uint64_t>(i));
  }
  // The flooder's own requests still reach it: the pause is on its reader,
  // not on envelopes to it.
  ASSERT_FALSE(b->Send(Envelope(R"("2")", 77)));
  EXPECT_EQ(IdOf(flooder->Read()), 77u);
  for (int i = 1; i <= N; ++i) {
    std::string got = stuck->Read();
    ASSERT_EQ(IdOf(got), static_cast<std::uint64_t>(i));
    ASSERT_EQ(DstOf(got), 2);
  }
  flood.join();
  EXPECT_EQ(sent.load(), N);
  EXPECT_EQ(h.hub().Parked(), 0u);
}

// Closing the hub while readers wait to hand envelopes to a full relay
// queue: they go on, see their connections closed and end, so close does
// not wait out its deadline (and no session is left holding the hub).
TEST(HubRelay, CloseEndsReadersWaitingOnAFullQueue) {
  Logs logs;
  auto o = Options("p");
  o.broadcast = 1;
  hubtest::InProcessHub h(o);
  hubtest::ClientIo io;
  std::vector<std::unique_ptr<Raw>> flooders;
  for (int i = 0; i < 4; ++i) {
    flooders.push_back(std::make_unique<Raw>(io.ioc(), h.Url(), h.pki.caFile));
    ASSERT_EQ(flooders.back()->Handshake(AuthFrame(true, "p", true)), kYes);
  }
  // To a session that does not exist: the readers cannot hand these over
  // themselves, and the relay writes a line for each, so the queue fills.
  std::vector<std::thread> ts;
  for (auto& f : flooders) {
    ts.emplace_back([raw = f.get()] {
      for (int i = 1; !raw->Send(Envelope(R"("99")", static_cast<std::uint64_t>(i))); ++i) {
      }
    });
  }
  ASSERT_TRUE(logs.WaitCount("Hub.. Lost message ID", 2000));
  auto began = std::chrono::steady_clock::now();
  h.hub().Close();
  // Well within close's deadline: every reader and every session ended.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  for (auto& t : ts) t.join();
  EXPECT_EQ(logs.Count("readers still running"), 0);
  EXPECT_EQ(h.hub().Registered(), 0u);
}

// A session that never reads is closed once its writer has made no progress
// for the stall limit. Until then, the session that floods it keeps reaching
// a live session (a stalled target does not pause its sender for good), and
// two other sessions exchange data both ways at full speed.
TEST(HubRelay, StuckTargetIsClosedAndHoldsNobodyBack) {
  using namespace std::chrono_literals;
  Logs logs;
  auto o = Options("p");
  o.sendQueue = 8;
  o.watchTick = 50ms;
  o.stallRelease = 300ms;
  o.writeStall = 3s;
  o.stalledQueueBytes = 1u << 30;  // the stall limit, not the bound, ends it here
  hubtest::InProcessHub h(o);
  hubtest::ClientIo io;
  auto admit = [&](bool onprem) {
    auto r = std::make_unique<Raw>(io.ioc(), h.Url(), h.pki.caFile);
    EXPECT_EQ(r->Handshake(AuthFrame(onprem, "p", true)), kYes);
    return r;
  };
  auto stuck = admit(false);    // id 1, never reads
  auto flooder = admit(true);   // id 2
  auto live = admit(false);     // id 3
  auto a = admit(true);         // id 4
  auto b = admit(false);        // id 5
  const int N = 600;
  const std::string payload = "\"" + std::string(128 << 10, 'x') + "\"";
  const int M = 256;  // each way between a and b: 32 MiB
  const std::string chunk = "\"" + std::string(128 << 10, 'y') + "\"";

  std::atomic<int> toLive{0}, aGot{0}, bGot{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (int i = 1; i <= N; ++i) {
      if (flooder->Send(Envelope(R"("1")", static_cast<std::uint64_t>(i), "X.Y", payload))) return;
      if (flooder->Send(Envelope(R"("3")", static_cast<std::uint64_t>(i), "X.Y", payload))) return;
    }
  });
  ts.emplace_back([&] {
    for (int i = 1; i <= N; ++i) {
      std::string got = live->Read();
      if (got.rfind("ERR:", 0) == 0 || IdOf(got) != static_cast<std::uint64_t>(i)) return void(failed = true);
      toLive = i;
    }
  });
  auto pipe = [&](Raw* from, Raw* to, const char* dst, std::atomic<int>& got) {
    ts.emplace_back([&, from, dst] {
      for (int i = 1; i <= M; ++i) {
        if (from->Send(Envelope(dst, static_cast<std::uint64_t>(i), "X.Y", chunk))) return;
      }
    });
    ts.emplace_back([&, to] {
      for (int i = 1; i <= M; ++i) {
        std::string f = to->Read();
        if (f.rfind("ERR:", 0) == 0 || IdOf(f) != static_cast<std::uint64_t>(i)) return void(failed = true);
        got = i;
      }
    });
  };
  pipe(a.get(), b.get(), R"("5")", bGot);
  pipe(b.get(), a.get(), R"("4")", aGot);

  bool flowed = WaitFor([&] { return failed || (toLive == N && aGot == M && bGot == M); }, 60s);
  EXPECT_TRUE(flowed && !failed) << "live " << toLive << " a " << aGot << " b " << bGot;
  EXPECT_TRUE(logs.WaitCount("no write progress for", 1));
  EXPECT_TRUE(WaitFor([&] { return h.hub().Registered() == 4u; }, 60s));
  EXPECT_TRUE(logs.WaitCount("Unregister: successful from 127.0.0.1:", 1));
  EXPECT_TRUE(WaitFor([&] { return h.hub().Parked() == 0u; }));
  // Whatever happened, no thread waits for ever.
  for (auto* r : {stuck.get(), flooder.get(), live.get(), a.get(), b.get()}) r->conn()->CloseNow();
  for (auto& t : ts) t.join();
}
