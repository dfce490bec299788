#include "pkg/libwsbridge/wsbridge.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "pkg/util/envstore/envstore.h"

namespace libwsbridge {
namespace {

using Lines = std::vector<std::string>;

// A scope that records its lines as "LEVEL category: message".
struct Recorded {
  std::shared_ptr<LogScope> scope = std::make_shared<LogScope>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  explicit Recorded(LogLevel min = DEBUG) {
    scope->MinLevel = min;
    scope->Func = [mu = mu, lines = lines](LogScope&, LogLevel, std::string_view name, std::string_view cat,
                                           std::string_view msg) {
      std::lock_guard lk(*mu);
      lines->push_back(std::string(name) + " " + std::string(cat) + ": " + std::string(msg));
    };
  }
  Lines get() const {
    std::lock_guard lk(*mu);
    return *lines;
  }
};

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return out + "<timeout>";
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    envstore::Set("PATH", "/usr/bin:/bin");
    envstore::Unset("TERM");
    envstore::Set("ZYLVANTA_SITE", "site7");
  }
};

TEST(Env, AppendEnvJoinsTrimsAndUppercases) {
  struct Case {
    std::string key;
    std::vector<std::string> values;
    Lines want;
  } cases[] = {
      {"http_x", {}, {}},
      {"http_x", {""}, {"HTTP_X="}},
      {"http_x", {"  a\r\nb  ", "\tc"}, {"HTTP_X=a  b, c"}},
      {"Remote_Addr", {"1.2.3.4"}, {"REMOTE_ADDR=1.2.3.4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(appendEnv({}, c.key, c.values), c.want) << c.key;
}

TEST(Env, LastEntryOfANameWins) {
  EXPECT_EQ(lastWins({"A=1", "B=2", "A=3", "C", "B=", "C"}), (Lines{"A=3", "B=", "C"}));
}

// The whole environment of a TLS upgrade request, in order: credentials
// never reach the child, a repeated header is one entry, the job's entries
// come last.
TEST(Env, CreateEnvInItsOrderWithoutCredentials) {
  auto srv = std::make_shared<WsbridgeServer>();
  srv->Config.Ssl = true;
  srv->Config.ServerSoftware = "zyld";
  srv->Config.ParentEnv = {"KEEP=1"};
  srv->Config.Env = {"JOB=x", "HTTP_X_TWICE=job"};
  srv->Config.CommandName = "true";
  auto log = std::make_shared<LogScope>();
  httpx::Request r = httpx::NewRequest("GET", "/websocket?a=1&b=2");
  r.host = "hub.example:8443";
  r.remoteAddr = "10.1.2.3:5555";
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{{"Host", "hub.example:8443"},
                                                                      {"Sec-WebSocket-Key", "k=="},
                                                                      {"X-Twice", "one"},
                                                                      {"Authorization", "Bearer t"},
                                                                      {"cookie", "c=1"},
                                                                      {"Proxy-Authorization", "Basic x"},
                                                                      {"X-Zylvanta-Pair", "s3cret"},
                                                                      {"x-twice", " two "}})
    r.header.Add(k, v);
  auto h = NewWsbridgeHandler(srv, r, log);
  ASSERT_TRUE(h) << h.error().text();
  Lines want = {"SERVER_SOFTWARE=zyld",
                "KEEP=1",
                "REMOTE_ADDR=10.1.2.3",
                "REMOTE_HOST=10.1.2.3",
                "SERVER_NAME=hub.example",
                "SERVER_PORT=8443",
                "SERVER_PROTOCOL=HTTP/1.1",
                "GATEWAY_INTERFACE=wsbridge-CGI/0.1",
                "REQUEST_METHOD=GET",
                "SCRIPT_NAME=/",
                "PATH_INFO=/websocket",
                "PATH_TRANSLATED=/websocket",
                "QUERY_STRING=a=1&b=2",
                "AUTH_TYPE=",
                "CONTENT_LENGTH=",
                "CONTENT_TYPE=",
                "REMOTE_IDENT=",
                "REMOTE_USER=",
                "UNIQUE_ID=" + (*h)->Id,
                "REMOTE_PORT=5555",
                "REQUEST_URI=/websocket?a=1&b=2",
                "HTTPS=on",
                "HTTP_SEC_WEBSOCKET_KEY=k==",
                "HTTP_X_TWICE=one, two",
                "JOB=x",
                "HTTP_X_TWICE=job"};
  EXPECT_EQ((*h)->Env, want);
  // The scope names the job in every line.
  ASSERT_EQ(log->Associated.size(), 3u);
  EXPECT_EQ(log->Associated[1].Key + "=" + log->Associated[1].Value, "remote=10.1.2.3");
  EXPECT_EQ(log->Associated[2].Key + "=" + log->Associated[2].Value, "command=true");
}

TEST(Env, ServerNameAndPortFromTheHostHeader) {
  struct Case {
    std::string host;
    bool ssl;
    std::string name, port;
  } cases[] = {
      {"hub.example", true, "hub.example", "443"},
      {"hub.example", false, "hub.example", "80"},
      {"hub:9", true, "hub", "9"},
      {"[::1]:7", true, "::1", "7"},
      {"a:b:c", true, "", ""},
  };
  for (const auto& c : cases) {
    auto srv = std::make_shared<WsbridgeServer>();
    srv->Config.Ssl = c.ssl;
    auto log = std::make_shared<LogScope>();
    httpx::Request r = httpx::NewRequest("GET", "/websocket");
    r.host = c.host;
    r.remoteAddr = "127.0.0.1:1";
    auto h = NewWsbridgeHandler(srv, r, log);
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)->Env.at(3), "SERVER_NAME=" + c.name) << c.host;
    EXPECT_EQ((*h)->Env.at(4), "SERVER_PORT=" + c.port) << c.host;
  }
  // A peer address that cannot be split fails the handler.
  auto srv = std::make_shared<WsbridgeServer>();
  httpx::Request r = httpx::NewRequest("GET", "/websocket");
  r.remoteAddr = "nowhere";
  Recorded rec;
  EXPECT_FALSE(NewWsbridgeHandler(srv, r, rec.scope));
  EXPECT_EQ(rec.get(), (Lines{"ERROR session: Could not understand remote address 'nowhere': address nowhere: "
                              "missing port in address"}));
}

TEST(Launch, TheFourForms) {
  struct Case {
    std::string user;
    bool interactive;
    Lines want;
  } cases[] = {
      {"", false, {"cmd", "a", "b c"}},
      {"", true, {"/usr/bin/script", "-q", "-f", "/dev/null", "-c", "cmd a b c"}},
      {"bob", false, {"sudo", "-E", "-u", "bob", "cmd", "a", "b c"}},
      {"bob", true, {"sudo", "-E", "-u", "bob", "/usr/bin/script", "-q", "-f", "/dev/null", "-c", "cmd a b c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(launchArgv("cmd", {"a", "b c"}, c.interactive, c.user), c.want);
}

// The child sees exactly the list it is given, TERM=xterm when the server
// has no TERM, and the server's ZYLVANTA_SITE last (over the job's own);
// it starts in the work directory.
TEST_F(Bridge, ChildEnvironmentAndWorkDir) {
  auto p = launchCmd("env", {}, {"A=1", "ZYLVANTA_SITE=job", "B=2"}, false, "", "");
  ASSERT_TRUE(p) << p.error().text();
  (*p)->CloseStdin();
  EXPECT_EQ(readAll((*p)->stdoutFd()), "A=1\nB=2\nTERM=xterm\nZYLVANTA_SITE=site7\n");

  envstore::Set("TERM", "vt220");
  auto q = launchCmd("sh", {"-c", "pwd; echo \"$TERM\""}, {"TERM=mine"}, false, "", "/usr");
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(readAll((*q)->stdoutFd()), "/usr\nmine\n");

  auto bad = launchCmd("no-such-program-zyl", {}, {}, false, "", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "exec: \"no-such-program-zyl\": executable file not found in $PATH");
}

// The termination sequence, by how the child reacts: what it logs says
// which step saw the child end, and which signals found it gone. Every
// child is reaped at the end.
TEST_F(Bridge, TerminationSequence) {
  struct Case {
    const char* name;
    std::string script;
    Lines want;  // with P for the pid
  } cases[] = {
      {"ended before", "exit 0", {"DEBUG process: Process P terminated after stdin was closed"}},
      {"ends when its input closes",
       "exec cat >/dev/null",
       {"ERROR process: SIGINT unsuccessful to P: os: process already finished",
        "ERROR process: SIGTERM unsuccessful to P: os: process already finished",
        "ERROR process: SIGKILL unsuccessful to P: os: process already finished"}},
      {"dies on SIGINT",
       "exec sleep 30",
       {"ERROR process: SIGTERM unsuccessful to P: os: process already finished",
        "ERROR process: SIGKILL unsuccessful to P: os: process already finished"}},
      {"ignores SIGINT", "trap '' INT; exec sleep 30",
       {"ERROR process: SIGKILL unsuccessful to P: os: process already finished"}},
      {"ignores SIGINT and SIGTERM", "trap '' INT TERM; exec sleep 30", {"ERROR process: SIGKILL did not terminate P!"}},
  };
  std::vector<std::thread> runs;
  std::vector<Lines> got(std::size(cases));
  std::vector<int> pids(std::size(cases));
  std::vector<bool> exited(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] {
      Recorded rec;
      auto p = launchCmd("sh", {"-c", cases[i].script}, {}, false, "", "");
      ASSERT_TRUE(p) << p.error().text();
      pids[i] = (*p)->pid();
      // Give the shell time to set its traps.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ProcessEndpoint pe(std::move(*p), 0, true, rec.scope);
      EXPECT_FALSE(pe.StartReading([](std::string_view) { return true; }, [] {}));
      pe.Terminate();
      exited[i] = pe.process().exited();
      pe.StopReading();
      for (auto& l : rec.get())
        if (l.rfind("DEBUG process: Process STD", 0) != 0) got[i].push_back(l);
    });
  }
  for (auto& t : runs) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Lines want;
    for (auto l : cases[i].want) want.push_back(std::regex_replace(l, std::regex("\\bP\\b"), std::to_string(pids[i])));
    EXPECT_EQ(got[i], want) << cases[i].name;
    EXPECT_TRUE(exited[i]) << cases[i].name;
  }
}

// Output in binary mode comes as read; in text mode line by line without
// line ends (long lines in pieces); standard error is logged line by line.
TEST_F(Bridge, OutputAndErrorReaders) {
  struct Case {
    bool binary;
    std::string script;
    std::string joined;  // the messages joined with '|'
  } cases[] = {
      {true, "printf 'a\\nb'", "a\nb"},
      {false, "printf 'a\\r\\nb\\n\\nc'", "a|b||c"},
      {false, "head -c 5000 /dev/zero | tr '\\0' x", std::string(4096, 'x') + "|" + std::string(904, 'x')},
  };
  for (const auto& c : cases) {
    Recorded rec(ERROR);
    auto p = launchCmd("sh", {"-c", c.script + "; echo oops >&2; printf 'last' >&2"}, {}, false, "", "");
    ASSERT_TRUE(p);
    ProcessEndpoint pe(std::move(*p), 0, c.binary, rec.scope);
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    Lines msgs;
    ASSERT_FALSE(pe.StartReading(
        [&](std::string_view b) {
          std::lock_guard lk(mu);
          msgs.emplace_back(b);
          return true;
        },
        [&] {
          std::lock_guard lk(mu);
          ended = true;
          cv.notify_all();
        }));
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return ended; }));
    }
    pe.process().WaitExited(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    pe.StopReading();
    std::string joined;
    for (std::size_t i = 0; i < msgs.size(); ++i) joined += (i && !c.binary ? "|" : "") + msgs[i];
    EXPECT_EQ(joined, c.joined);
    EXPECT_EQ(rec.get(), (Lines{"ERROR stderr: oops", "ERROR stderr: last"}));
  }
}

// A reader whose pipe a grandchild keeps open still ends when stopped.
TEST_F(Bridge, ReadersEndWhileAGrandchildHoldsThePipes) {
  Recorded rec;
  auto p = launchCmd("sh", {"-c", "sleep 3 & exit 0"}, {}, false, "", "");
  ASSERT_TRUE(p);
  ProcessEndpoint pe(std::move(*p), 0, true, rec.scope);
  ASSERT_FALSE(pe.StartReading([](std::string_view) { return true; }, [] {}));
  ASSERT_TRUE(pe.process().WaitExited(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  pe.StopReading();  // returns: the test would hang otherwise
  SUCCEED();
}

// A job's process that has ended stays unreaped, its pid and so its group's
// id held, until the job is done with it: the group's late SIGKILL reaches
// no process that took the pid meanwhile. Then it is reaped.
TEST_F(Bridge, EndedChildHoldsItsGroupIdUntilDestroyed) {
  Recorded rec;
  auto p = launchCmd("sh", {"-c", "exit 0"}, {}, false, "", "");
  ASSERT_TRUE(p);
  const pid_t pid = (*p)->pid();
  auto pe = std::make_unique<ProcessEndpoint>(std::move(*p), 0, true, rec.scope);
  ASSERT_FALSE(pe->StartReading([](std::string_view) { return true; }, [] {}));
  ASSERT_TRUE(pe->process().WaitExited(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE(pe->process().Signal(SIGTERM));  // an ended child is not signalled
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  ASSERT_TRUE(std::getline(stat, line)) << "pid " << pid << " was given up";
  EXPECT_EQ(line.substr(line.rfind(')') + 2, 1), "Z");
  pe->KillGroup();
  pe.reset();
  int st;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Logger, LineFormatAndTimestamp) {
  LogScope s;
  s.Associate("id", "17");
  s.Associate("remote", "10.0.0.1");
  s.Associate("command", "cat");
  s.Associate("pid", "42");
  EXPECT_EQ(FormatLine("TS", s, "ERROR", "stderr", "boom"),
            "TS | ERROR  | stderr     | id:'17' remote:'10.0.0.1' command:'cat' pid:'42' | boom\n");
  EXPECT_TRUE(std::regex_match(Timestamp(), std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
      << Timestamp();
  // Lines below the minimum level are dropped.
  Recorded rec(ERROR);
  rec.scope->Debug("x", "no");
  rec.scope->Access("x", "no");
  rec.scope->Error("x", "yes {}", 1);
  rec.scope->Fatal("x", "also");
  EXPECT_EQ(rec.get(), (Lines{"ERROR x: yes 1", "FATAL x: also"}));
}

}  // namespace
}  // namespace libwsbridge
