// The debug server: the method list, the key sets of "/debug", the job
// queue's hand-in and its workers against a TLS websocket run service.
#include "pkg/zydbg/zydbg.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/httpx/server.h"
#include "pkg/zydbg/jobqueue.h"
#include "tests/support/loglines.h"
#include "tests/support/net.h"
#include "tests/support/tls.h"
#include "tests/support/wsserver.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct TwoArg {
  std::string Pair, Loc_dirname;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Pair", &TwoArg::Pair), zjson::F("Loc_dirname", &TwoArg::Loc_dirname));
  }
};
struct Num {
  std::string Pair;
  std::int64_t Filename = 0;  // a field that cannot take a text
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Pair", &Num::Pair), zjson::F("Filename", &Num::Filename));
  }
};

// A recording stand-in for a value's methods: every call is noted with the
// JSON of its argument record.
struct Calls {
  std::mutex mu;
  std::vector<std::string> seen;
  void note(std::string s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  }
};

zydbg::Api TestApi(Calls& calls) {
  zydbg::Api api;
  api.typeName = "Fake";
  // Deliberately out of order: the list is in the byte order of the names.
  api.methods = {
      zydbg::Method<TwoArg>("Get_file",
                            [&calls](TwoArg a) {
                              calls.note("Get_file " + zjson::Marshal(a));
                              return zydbg::Ret<std::string>{"success", {}};
                            }),
      zydbg::Method<TwoArg>("DestroyAll",
                            [&calls](TwoArg a) {
                              calls.note("DestroyAll " + zjson::Marshal(a));
                              return zydbg::Ret<std::string>{std::nullopt, zerr::Error::Msg("not sent")};
                            }),
      zydbg::Method<Num>("Count",
                         [&calls](Num a) {
                           calls.note("Count " + zjson::Marshal(a));
                           return zydbg::Ret<std::int64_t>{a.Filename, {}};
                         }),
  };
  return api;
}

// A request as a local tool sends it: Host names the listener (port 0 in
// process); extra header fields as given.
httpx::Recorder Get(zydbg::ZyDbg& d, const std::string& target, const std::string& method = "GET",
                    const std::string& body = "", const std::vector<std::pair<std::string, std::string>>& hdrs = {},
                    const std::string& host = "127.0.0.1:0") {
  httpx::Recorder w;
  auto r = httpx::NewRequest(method, target, body);
  r.host = host;
  for (const auto& [k, v] : hdrs) r.header.Set(k, v);
  d.ServeHTTP(w, r);
  return w;
}

TEST(ZyDbg, ListsMethodsInNameOrder) {
  Calls calls;
  auto d = zydbg::InitZyDbg("127.0.0.1", "0", "debug");
  d->RegisterDbgApi(TestApi(calls), "debug");
  auto w = Get(*d, "/");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(),
            R"([{"Fns":["Count"],"Fargs":[{"Argname":"Pair","Argpre":""},{"Argname":"Filename","Argpre":""}],"Cookie":"debug_Count"},)"
            R"({"Fns":["DestroyAll"],"Fargs":[{"Argname":"Pair","Argpre":""},{"Argname":"Loc_dirname","Argpre":"Loc"}],"Cookie":"debug_DestroyAll"},)"
            R"({"Fns":["Get","file"],"Fargs":[{"Argname":"Pair","Argpre":""},{"Argname":"Loc_dirname","Argpre":"Loc"}],"Cookie":"debug_Get_file"}])");
  // Without a registration name the type name is used.
  d->RegisterDbgApi(TestApi(calls), "");
  EXPECT_NE(Get(*d, "/").body().find(R"("Cookie":"Fake_Count")"), std::string::npos);
}

TEST(ZyDbg, DebugRoutesByKeySet) {
  Calls calls;
  auto d = zydbg::InitZyDbg("127.0.0.1", "0", "debug");
  d->Pair = "p";
  d->RegisterDbgApi(TestApi(calls), "debug");
  struct Case {
    std::string name, target, method;
    int code;
    std::string body;
    std::string call;  // what the method saw ("" when not called)
  } cases[] = {
      {"set 2 with every key", "/debug/Get_file?pair=p&filename=f&loc_dirname=%2Ftmp%2Fx", "GET", 200, R"("success")",
       R"(Get_file {"Pair":"p","Loc_dirname":"/tmp/x"})"},
      {"set 4 without loc_dirname", "/debug/Get_file?pair=p&filename=f", "GET", 200, R"("success")",
       R"(Get_file {"Pair":"p","Loc_dirname":""})"},
      {"empty pair matches", "/debug/Get_file?pair=&filename=f", "GET", 200, R"("success")",
       R"(Get_file {"Pair":"","Loc_dirname":""})"},
      {"first value, decoded", "/debug/Get_file?pair=a+b&pair=c&filename=f", "GET", 200, R"("success")",
       R"(Get_file {"Pair":"a b","Loc_dirname":""})"},
      {"any set reaches any method", "/debug/DestroyAll?pair=p&filename=f", "GET", 200, "null",
       R"(DestroyAll {"Pair":"p","Loc_dirname":""})"},
      {"no pair", "/debug/Get_file?filename=f&loc_dirname=x", "GET", 404, "404 page not found\n", ""},
      {"keys are case-sensitive", "/debug/Get_file?pair=p&life=x&Params=y", "GET", 404, "404 page not found\n", ""},
      {"set 10 as written", "/debug/DestroyAll?pair=p&Life=x&Params=y", "GET", 200, "null",
       R"(DestroyAll {"Pair":"p","Loc_dirname":""})"},
      {"unknown method", "/debug/Nope?pair=p&filename=f", "GET", 200, R"("")", ""},
      {"record cannot be filled", "/debug/Count?pair=p&filename=3", "GET", 200, R"("")", ""},
      {"not GET", "/debug/Get_file?pair=p&filename=f", "POST", 405, "", ""},
      {"two segments", "/debug/a/b?pair=p&filename=f", "GET", 404, "404 page not found\n", ""},
      {"jobqueue by POST", "/jobqueue", "POST", 405, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.seen.clear();
    auto w = Get(*d, c.target, c.method);
    EXPECT_EQ(w.code(), c.code);
    EXPECT_EQ(w.body(), c.body);
    if (c.call.empty()) {
      EXPECT_TRUE(calls.seen.empty());
    } else {
      EXPECT_EQ(calls.seen, std::vector<std::string>{c.call});
    }
  }
  // A server of another type name has no "/debug" routes.
  auto other = zydbg::InitZyDbg("127.0.0.1", "0", "other");
  other->Pair = "p";
  other->RegisterDbgApi(TestApi(calls), "debug");
  EXPECT_EQ(Get(*other, "/debug/Get_file?pair=p&filename=f").code(), 404);
  EXPECT_EQ(Get(*other, "/").code(), 200);
}

// A web page (another site's, or one whose name was rebound to this
// address) reaches none of the routes, and without a pair setting no method
// is called at all, whoever asks.
TEST(ZyDbg, RefusesForeignPagesAndAnEmptyPair) {
  Calls calls;
  auto d = zydbg::InitZyDbg("127.0.0.1", "0", "debug");
  d->Pair = "p";
  d->RegisterDbgApi(TestApi(calls), "debug");
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name, host;
    H hdrs;
    int code;
  } cases[] = {
      {"own address", "127.0.0.1:0", {}, 200},
      {"localhost on loopback", "LocalHost:0", {}, 200},
      {"same-origin fetch", "127.0.0.1:0", {{"Origin", "http://127.0.0.1:0"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"typed into the address bar", "localhost:0", {{"Sec-Fetch-Site", "none"}}, 200},
      {"rebound name", "evil.example:0", {}, 403},
      {"another port", "127.0.0.1:8080", {}, 403},
      {"no port", "127.0.0.1", {}, 403},
      {"no Host", "", {}, 403},
      {"foreign origin", "127.0.0.1:0", {{"Origin", "http://evil.example"}}, 403},
      {"opaque origin", "127.0.0.1:0", {{"Origin", "null"}}, 403},
      {"cross-site fetch", "127.0.0.1:0", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-site page on another port", "127.0.0.1:0", {{"Sec-Fetch-Site", "same-site"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.seen.clear();
    auto w = Get(*d, "/debug/Get_file?pair=p&filename=f&loc_dirname=x", "GET", "", c.hdrs, c.host);
    EXPECT_EQ(w.code(), c.code) << w.body();
    EXPECT_EQ(calls.seen.size(), c.code == 200 ? 1u : 0u);
    EXPECT_EQ(Get(*d, "/", "GET", "", c.hdrs, c.host).code(), c.code);
    EXPECT_EQ(Get(*d, "/jobqueue", "GET", "not json", c.hdrs, c.host).code(), c.code == 200 ? 400 : 403);
  }

  testsupport::LogLines log;
  d->Pair.clear();
  calls.seen.clear();
  for (const std::string target : {"/debug/Get_file?pair=&filename=f&loc_dirname=x", "/debug/Count?pair=&filename=1",
                                   "/debug/DestroyAll?pair=p&filename=f"}) {
    SCOPED_TRACE(target);
    auto w = Get(*d, target);
    EXPECT_EQ(w.code(), 403);
    EXPECT_EQ(w.body().rfind(R"("Auth Pair Failed: this client has no pair setting)", 0), 0u) << w.body();
  }
  EXPECT_TRUE(calls.seen.empty());
  EXPECT_EQ(log.Count("this client has no pair setting"), 3);
}

// A run service on a TLS websocket: records the upgrade headers and the
// first message, and answers as told.
struct RunService {
  explicit RunService(const testsupport::TestPki& pki)
      : server(pki, [this](std::shared_ptr<testsupport::WsConn> c) { return session(std::move(c)); }) {}
  ~RunService() { server.Stop(); }

  asio::awaitable<void> session(std::shared_ptr<testsupport::WsConn> c) {
    auto& ws = c->ws;
    {
      std::lock_guard lk(mu);
      headers.push_back({std::string(c->req[beast::http::field::origin]),
                         std::string(c->req[beast::http::field::sec_websocket_extensions]),
                         std::string(c->req["X-Zylvanta-Pair"]), std::string(c->req.target())});
    }
    auto [aec] = co_await ws.async_accept(c->req, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    beast::flat_buffer in;
    auto [ec, n] = co_await ws.async_read(in, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string job = beast::buffers_to_string(in.data());
    std::string reply;
    {
      std::lock_guard lk(mu);
      jobs.push_back(job);
      reply = answer;
    }
    if (reply == "close") {
      co_await ws.async_close(websocket::close_reason(websocket::close_code::normal, "Bad request"), asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    if (reply == "eof") co_return;
    ws.binary(true);
    co_await ws.async_write(asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    // Hold on until the client goes: it sends no close frame.
    (void)co_await ws.async_read(in, asio::as_tuple(asio::use_awaitable));
  }

  struct Seen {
    std::string origin, extensions, pair, target;
  };
  std::mutex mu;
  std::vector<Seen> headers;
  std::vector<std::string> jobs;
  std::string answer = "hello from the job\n";
  testsupport::WsServer server;
};

class JobQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testsupport::MakeTempDir("zydbg-jq");
    pki = testsupport::MakeTestPki(dir);
    svc = std::make_unique<RunService>(pki);
    opts.caFile = pki.caFile;
    opts.credential = [](const std::string&) { return std::pair<std::string, std::string>{"X-Zylvanta-Pair", "the-pair"}; };
    opts.dialTimeout = std::chrono::seconds(10);
  }
  void TearDown() override {
    svc.reset();
    std::filesystem::remove_all(dir);
  }
  model::Jobqueue Job(const std::string& url) {
    model::Jobqueue j;
    j.Job.Command = {"echo", "hi"};
    j.SRUrl = url;
    return j;
  }
  std::string Url() { return "ws://127.0.0.1:" + std::to_string(svc->server.port()) + "/websocket"; }
  std::string dir;
  testsupport::TestPki pki;
  std::unique_ptr<RunService> svc;
  zydbg::JobQueue::Options opts;
};

TEST_F(JobQueueTest, ProcessJobOutcomes) {
  // The first message, the handshake headers and the credential.
  EXPECT_EQ(zydbg::processJob(opts, Job(Url())), "hello from the job\n");
  {
    std::lock_guard lk(svc->mu);
    ASSERT_EQ(svc->headers.size(), 1u);
    EXPECT_EQ(svc->headers[0].origin, "127.0.0.1:" + std::to_string(svc->server.port()));
    EXPECT_EQ(svc->headers[0].extensions, "permessage-deflate; client_max_window_bits, x-webkit-deflate-frame");
    EXPECT_EQ(svc->headers[0].pair, "the-pair");
    EXPECT_EQ(svc->headers[0].target, "/websocket");
    // The job alone is sent, not the whole queue record.
    EXPECT_EQ(svc->jobs[0], zjson::Marshal(Job(Url()).Job));
  }

  struct Case {
    std::string name, answer, url, result;
  } cases[] = {
      {"close frame in place of an answer", "close", Url(),
       "Zylvanta Run Error: websocket: close 1000 (normal): Bad request"},
      {"end of stream is an empty message", "eof", Url(), ""},
      {"other scheme", "", "wss://127.0.0.1:1/websocket", "Zylvanta Run Error: "},
      {"nothing listening", "", "ws://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/websocket",
       "Zylvanta Run Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(svc->mu);
      svc->answer = c.answer;
    }
    std::string got = zydbg::processJob(opts, Job(c.url));
    if (c.result == "Zylvanta Run Error: ") {
      EXPECT_EQ(got.rfind(c.result, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.result);
    }
  }

  // A certificate that the roots do not vouch for fails the job.
  auto otherDir = testsupport::MakeTempDir("zydbg-ca");
  auto other = testsupport::MakeTestPki(otherDir);
  auto strict = opts;
  strict.caFile = other.caFile;
  EXPECT_EQ(zydbg::processJob(strict, Job(Url())).rfind("Zylvanta Run Error: ", 0), 0u);
  std::filesystem::remove_all(otherDir);
}

TEST_F(JobQueueTest, ResultArrivesWithALaterRequest) {
  testsupport::LogLines log;
  auto d = zydbg::InitZyDbg("127.0.0.1", "0", "debug");
  d->Pair = "the-pair";
  d->SetJobQueue(std::make_shared<zydbg::JobQueue>(opts));

  // A body that is not JSON: 400, "Bad request", and the body never logged.
  std::string secret = "{\"job\":{\"env\":[\"TOKEN=s3cr3t\"]";
  auto bad = Get(*d, "/jobqueue", "GET", secret);
  EXPECT_EQ(bad.code(), 400);
  EXPECT_NE(bad.body().find(R"("error":"Bad request")"), std::string::npos) << bad.body();
  EXPECT_EQ(log.Count("s3cr3t"), 0);
  EXPECT_EQ(log.Count("jobqueue: decoding a body of " + std::to_string(secret.size()) + " bytes"), 1);

  // The answer to a hand-in carries the results finished before it.
  auto first = Get(*d, "/jobqueue", "GET", zjson::Marshal(Job(Url())), {{"X-Zylvanta-Pair", "the-pair"}});
  EXPECT_EQ(first.code(), 200);
  auto later = [&] {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lk(svc->mu);
        if (!svc->jobs.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  later();
  std::string got = first.body() == R"("")" ? "" : first.body();
  for (int i = 0; i < 400 && got.find("hello from the job") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    model::Jobqueue none = Job("ws://127.0.0.1:1/x");  // fails at once, adds its own result
    auto w = Get(*d, "/jobqueue", "GET", zjson::Marshal(none));
    got += w.body();
  }
  EXPECT_NE(got.find(R"(hello from the job\n)"), std::string::npos) << got;
}

// The queue lends the client's credential only to a caller that knows the
// pairing string; anyone else's job still runs, without it.
TEST_F(JobQueueTest, CredentialOnlyForThePairedCaller) {
  auto q = std::make_shared<zydbg::JobQueue>(opts);
  auto d = zydbg::InitZyDbg("127.0.0.1", "0", "debug");
  d->SetJobQueue(q);
  struct Case {
    std::string name, clientPair;
    std::vector<std::pair<std::string, std::string>> hdrs;
    std::string sent;  // the X-Zylvanta-Pair the run service saw
  } cases[] = {
      {"no header", "the-pair", {}, ""},
      {"wrong pair", "the-pair", {{"X-Zylvanta-Pair", "the-pai"}}, ""},
      {"empty header", "the-pair", {{"X-Zylvanta-Pair", ""}}, ""},
      {"no pair setting", "", {{"X-Zylvanta-Pair", ""}}, ""},
      {"the pair", "the-pair", {{"X-Zylvanta-Pair", "the-pair"}}, "the-pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d->Pair = c.clientPair;
    std::size_t before;
    {
      std::lock_guard lk(svc->mu);
      before = svc->headers.size();
    }
    EXPECT_EQ(Get(*d, "/jobqueue", "GET", zjson::Marshal(Job(Url())), c.hdrs).code(), 200);
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
      {
        std::lock_guard lk(svc->mu);
        seen = svc->headers.size() > before;
      }
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lk(svc->mu);
    ASSERT_TRUE(seen);
    EXPECT_EQ(svc->headers[before].pair, c.sent);
  }
}

TEST(ZyDbg, ServeReportsABindFailure) {
  testsupport::LogLines log;
  httpx::Server blocker(httpx::NotFoundHandler());
  ASSERT_FALSE(blocker.Listen("127.0.0.1:0"));
  auto d = zydbg::InitZyDbg("127.0.0.1", std::to_string(blocker.Port()), "debug");
  auto err = d->Serve();
  EXPECT_TRUE(err);
  EXPECT_EQ(log.Count("Fatal error: Could not listen to " + std::to_string(blocker.Port()) + "  127.0.0.1 "), 1);
}

}  // namespace
