// The hub routes of the real zyld (data role, TLS on loopback): jobs on
// "/websocket" from raw websocket clients and from a client's job queue,
// "/stat" against the bytes relayed through "/ws", "/echo", "/pprof" and
// "/requeue" with a stand-in script.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "model/records.h"
#include "pkg/util/subproc/subproc.h"
#include "pkg/util/zjson/json.h"
#include "pkg/zydbg/jobqueue.h"
#include "tests/hub/hubtest.h"
#include "tests/idpsupport/local_idp.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/peers.h"
#include "tests/support/tls.h"
#include "tests/support/wait.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteExec;

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kPair = "s3cret";

// zyld in its data role with the pairing string and site id these tests use,
// run from the given binary (a copy can stand where the client run tool's
// path needs it).
class Server : public hubtest::Zyld {
 public:
  Server(std::string bin, std::vector<std::string> extraArgs, std::vector<std::string> extraEnv,
         std::vector<std::pair<std::string, std::string>> files = {})
      : hubtest::Zyld(hubtest::ZyldOptions{.bin = std::move(bin), .args = withPairing(std::move(extraArgs)),
                                           .env = std::move(extraEnv), .files = std::move(files)}) {}
  explicit Server(std::vector<std::string> extraEnv = {}) : Server(ZYLD_BIN, {}, std::move(extraEnv)) {}
  std::string Base() const { return "127.0.0.1:" + std::to_string(port); }

 private:
  static std::vector<std::string> withPairing(std::vector<std::string> args) {
    args.insert(args.begin(), {"--pair", kPair, "--siteid", "t1"});
    return args;
  }
};

// A websocket client over TLS that reads everything until the close.
class Client {
 public:
  Client(const Server& s, const std::string& path, std::vector<std::pair<std::string, std::string>> headers)
      : ctx_(asio::ssl::context::tls_client), ws_(ioc_, ctx_) {
    ctx_.load_verify_file(s.caFile);
    ctx_.set_verify_mode(asio::ssl::verify_peer);
    auto& low = beast::get_lowest_layer(ws_);
    low.expires_after(30s);
    low.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port)));
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
      for (const auto& [k, v] : headers) r.set(k, v);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(s.port), path);
  }
  void Text(const std::string& t) {
    ws_.text(true);
    ws_.write(asio::buffer(t));
  }
  void Binary(const std::string& b) {
    ws_.binary(true);
    ws_.write(asio::buffer(b));
  }
  // The next message; false at the end (closed sets what ended it).
  bool Next(std::string& msg, bool* binary = nullptr) {
    beast::flat_buffer b;
    beast::get_lowest_layer(ws_).expires_after(30s);
    boost::system::error_code ec;
    ws_.read(b, ec);
    if (ec) {
      closed = ec == websocket::error::closed;
      code = ws_.reason().code;
      reason = std::string(ws_.reason().reason.c_str());
      end = ec.message();
      return false;
    }
    msg = beast::buffers_to_string(b.data());
    if (binary) *binary = ws_.got_binary();
    return true;
  }
  // Everything up to the end.
  std::string Rest() {
    std::string all, m;
    while (Next(m)) all += m;
    return all;
  }
  void Close() { ws_.close(websocket::close_code::normal); }

  bool closed = false;  // by a close frame (else the connection ended)
  int code = 0;
  std::string reason, end;

 private:
  asio::io_context ioc_;
  asio::ssl::context ctx_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
};

const std::vector<std::pair<std::string, std::string>> kCred = {{"X-Zylvanta-Pair", kPair}};

std::string JobJson(model::Job j) { return zjson::Marshal(j); }

// A job streams its output, takes the peer's input (text as one line,
// binary as it is), and ends with code 1000 and no reason.
TEST(Jobs, StreamsOutputTakesInputAndEndsWithTheNormalClose) {
  Server s;
  Client c(s, "/websocket", kCred);
  model::Job j;
  j.Command = {"sh", "-c", "echo ready; read a; echo got:$a; head -c 3; echo; echo done"};
  c.Text(JobJson(j));
  std::string m;
  ASSERT_TRUE(c.Next(m));
  EXPECT_EQ(m, "ready\n");
  c.Text("one");
  c.Binary("xyz");
  EXPECT_EQ(c.Rest(), "got:one\nxyz\ndone\n");
  EXPECT_TRUE(c.closed) << c.end;
  EXPECT_EQ(c.code, 1000);
  EXPECT_EQ(c.reason, "");
}

// Both directions at full speed through a child that echoes its input:
// the child's output keeps flowing while its input is being written, so a
// transfer larger than every pipe and socket buffer completes.
TEST(Jobs, LargeTransferBothWaysThroughCat) {
  Server s;
  hubtest::ClientIo io;
  wetsock::DialOptions o;
  o.caFile = s.caFile;
  o.headers = kCred;
  auto conn = wetsock::Dial(io.ioc(), "wss://" + s.Base() + "/websocket", o);
  ASSERT_TRUE(conn) << conn.error().text();
  auto c = *conn;
  model::Job j;
  j.Command = {"cat"};
  ASSERT_FALSE(c->WriteText(JobJson(j)));
  constexpr int kMessages = 24;
  constexpr std::size_t kSize = 1u << 20;
  std::string block(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) block[i] = static_cast<char>(i * 131 + i / 4096);
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i)
      if (c->WriteBinary(block)) return;
  });
  // A stuck transfer ends the connection instead of hanging the test.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    if (!testsupport::WaitFor([&] { return done.load(); }, 60s)) c->CloseNow();
  });
  std::string got;
  got.reserve(kMessages * kSize);
  std::string m;
  while (got.size() < kMessages * kSize && !c->Read(m)) got += m;
  done = true;
  watchdog.join();
  writer.join();
  ASSERT_EQ(got.size(), kMessages * kSize) << "the transfer stalled";
  for (std::size_t i = 0; i < kMessages; ++i) ASSERT_TRUE(std::string_view(got).substr(i * kSize, kSize) == block) << i;
  c->CloseNow();
}

// The access policy a deployment's zyld reads from its working directory:
// admins may run jobs, viewers may not.
std::vector<std::pair<std::string, std::string>> PolicyFiles() {
  return {{"auth_model.conf", ReadFile(std::string(ZYL_SOURCE_DIR) + "/cmd/server/auth_model.conf")},
          {"policy.csv",
           "p, admin, /websocket, GET\np, viewer, /api/v1/project/projectCloud, GET\ng, owner, admin\n"}};
}

// The provider these tests trust, with a token minted per role claim.
struct Idp {
  const std::string aud = "https://zyld.test/api/v1", ns = "https://zyld.test";
  std::string dir = testsupport::MakeTempDir("zyljobidp");
  std::unique_ptr<idpsupport::LocalIdp> idp = idpsupport::LocalIdp::Start(ZYLIDP_BIN, dir + "/idp");
  ~Idp() {
    idp.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // roles: null for no role claim.
  std::string Token(nlohmann::json roles, std::optional<std::int64_t> exp = std::nullopt) const {
    auto o = idp->Valid(aud);
    if (!roles.is_null()) o.claims[ns + "/roles"] = roles;
    if (exp) o.exp = exp;
    return idp->Mint(o);
  }
  std::vector<std::pair<std::string, std::string>> Bearer(const std::string& t) const {
    return {{"Authorization", "Bearer " + t}};
  }
};

// A bearer token that the identity provider signed admits a job only when
// one of its roles may run jobs by the access policy; a valid token of
// another role, or of none, is refused like a bad one. In VPN mode no
// token admits, the pairing string does.
TEST(Jobs, BearerTokenAdmitsAJobOnlyForARoleThePolicyAllows) {
  Idp idp;
  ASSERT_TRUE(idp.idp);
  struct Case {
    const char* name;
    std::string token;
    bool vpnAdmits;
    bool admits;
  } cases[] = {
      {"admin", idp.Token("admin"), false, true},
      {"roles holding admin", idp.Token({"viewer", "admin"}), false, true},
      {"viewer", idp.Token("viewer"), false, false},
      {"no role claim", idp.Token(nullptr), false, false},
      {"expired admin", idp.Token("admin", zylidp::ParseTime("-60")), false, false},
  };
  for (bool vpn : {false, true}) {
    std::vector<std::string> args;
    if (vpn) args = {"--VPN"};
    Server s(ZYLD_BIN, args, idp.idp->EnvFor(idp.aud, idp.ns, "4s"), PolicyFiles());
    auto run = [&](const std::vector<std::pair<std::string, std::string>>& headers) {
      Client cl(s, "/websocket", headers);
      model::Job j;
      j.Command = {"echo", "admitted"};
      cl.Text(JobJson(j));
      std::string out = cl.Rest();
      EXPECT_EQ(cl.code, 1000);
      return out == "admitted\n" && cl.reason.empty() ? std::string("admitted") : cl.reason;
    };
    for (const auto& c : cases)
      EXPECT_EQ(run(idp.Bearer(c.token)), (vpn ? c.vpnAdmits : c.admits) ? "admitted" : "Unauthorized")
          << c.name << (vpn ? " (VPN)" : "");
    EXPECT_EQ(run(kCred), "admitted") << (vpn ? "VPN" : "");
  }
}

// The child's environment: the request's CGI variables without the
// credentials, none of the server's own variables, the job's entries, the
// input file after them, ZYLVANTA_SITE last. The input file is the job's
// alone and stays.
TEST(Jobs, EnvironmentAndInputFile) {
  Server s({"TERRAFORM_ROOT=/nowhere"});
  Client c(s, "/websocket?q=1",
           {{"X-Zylvanta-Pair", kPair},
            {"Cookie", "c=1"},
            {"Proxy-Authorization", "Basic x"},
            {"Proxy", "http://127.0.0.1:9/"},
            {"X-Extra", "e"}});
  model::Job j;
  j.Command = {"env"};
  j.Env = {"J=1"};
  j.InputContent = zjson::Base64Encode("input bytes");
  c.Text(JobJson(j));
  std::string out = c.Rest();
  EXPECT_EQ(c.code, 1000);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 5u) << out;
  for (const char* bad : {"PATH=", "HOME=", "TERRAFORM_ROOT=", "HTTP_X_ZYLVANTA_PAIR=", "HTTP_COOKIE=",
                          "HTTP_PROXY_AUTHORIZATION=", "HTTP_AUTHORIZATION=", "HTTP_PROXY="})
    for (const auto& l : lines) EXPECT_NE(l.rfind(bad, 0), 0u) << l;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "GATEWAY_INTERFACE=wsbridge-CGI/0.1"), lines.end()) << out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "QUERY_STRING=q=1"), lines.end()) << out;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "HTTP_X_EXTRA=e"), lines.end()) << out;
  std::size_t n = lines.size();
  EXPECT_EQ(lines[n - 4], "J=1");
  ASSERT_EQ(lines[n - 3].rfind("ZYLVANTA_INPUT_FILE=/tmp/input_", 0), 0u) << out;
  EXPECT_EQ(lines[n - 2], "TERM=xterm");
  EXPECT_EQ(lines[n - 1], "ZYLVANTA_SITE=t1");
  std::string input = lines[n - 3].substr(std::string("ZYLVANTA_INPUT_FILE=").size());
  EXPECT_TRUE(std::regex_match(input, std::regex(R"(/tmp/input_\d+_[0-9a-f]{8})"))) << input;
  struct stat st {};
  ASSERT_EQ(::lstat(input.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(ReadFile(input), "input bytes");
  ::unlink(input.c_str());
}

// Jobs that are refused close with their reason and run nothing.
TEST(Jobs, RefusedJobsRunNothing) {
  Server s;
  std::string marker = s.dir + "/ran";
  auto touch = [&] {
    model::Job j;
    j.Command = {"touch", marker};
    return j;
  };
  auto with = [&](auto f) {
    model::Job j = touch();
    f(j);
    return JobJson(j);
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string frame;
    std::string reason;
  } cases[] = {
      {"no credential", {}, JobJson(touch()), "Unauthorized"},
      {"wrong pair", {{"X-Zylvanta-Pair", "wrong"}}, JobJson(touch()), "Unauthorized"},
      {"empty pair", {{"X-Zylvanta-Pair", ""}}, JobJson(touch()), "Unauthorized"},
      {"bad token", {{"Authorization", "Bearer not-a-token"}}, JobJson(touch()), "Unauthorized"},
      {"pair as a bearer token", {{"Authorization", "Bearer " + kPair}}, JobJson(touch()), "Unauthorized"},
      {"user read as an option", kCred, with([](model::Job& j) { j.User = "-s"; }), "Refused user name: -s"},
      {"user read as a uid", kCred, with([](model::Job& j) { j.User = "#0"; }), "Refused user name: #0"},
      {"no such user", kCred, with([](model::Job& j) { j.User = "nosuchzyluser"; }), "No such user: nosuchzyluser"},
      {"user with a slash in client mode", kCred, with([](model::Job& j) {
         j.User = "../etc";
         j.Client = true;
       }),
       "No such user: ../etc"},
      {"user with a NUL", kCred, with([](model::Job& j) { j.User = std::string("root\0x", 6); }),
       "Refused user name: control character"},
      {"user with a line break", kCred, with([](model::Job& j) { j.User = "root\nx"; }),
       "Refused user name: control character"},
      {"word with a NUL", kCred, with([](model::Job& j) { j.Command.push_back(std::string("a\0b", 3)); }),
       "Refused job: a word or environment entry holds NUL"},
      {"environment entry with a NUL", kCred, with([](model::Job& j) { j.Env = {std::string("A=1\0B=2", 7)}; }),
       "Refused job: a word or environment entry holds NUL"},
      {"not a job", kCred, "{not json", "Bad request"},
      {"empty command", kCred, with([](model::Job& j) { j.Command.clear(); }), "Empty command"},
      {"empty command in client mode", kCred, with([](model::Job& j) {
         j.Command.clear();
         j.Client = true;
       }),
       "Empty command"},
      {"unknown program", kCred, with([](model::Job& j) { j.Command[0] = "nosuchprogramzyl"; }),
       "exec path not found: nosuchprogramzyl"},
      {"bad input", kCred, with([](model::Job& j) { j.InputContent = "***"; }), "Input file decode error: "},
  };
  for (const auto& c : cases) {
    Client cl(s, "/websocket", c.headers);
    cl.Text(c.frame);
    std::string m;
    EXPECT_FALSE(cl.Next(m)) << c.name << ": " << m;
    EXPECT_TRUE(cl.closed) << c.name << ": " << cl.end;
    EXPECT_EQ(cl.code, 1000) << c.name;
    EXPECT_EQ(cl.reason.substr(0, c.reason.size()), c.reason) << c.name << ": " << cl.reason;
    EXPECT_FALSE(fs::exists(marker)) << c.name;
  }
  // Reasons too long for a close frame: the connection just closes.
  for (auto frame : {with([](model::Job& j) { j.Command[0] = std::string(200, 'n'); }),
                     // zylrun is looked for six levels above zyld's own directory
                     with([](model::Job& j) { j.Client = true; })}) {
    Client cl(s, "/websocket", kCred);
    cl.Text(frame);
    std::string m;
    EXPECT_FALSE(cl.Next(m));
    EXPECT_FALSE(cl.closed) << cl.reason;
    EXPECT_FALSE(fs::exists(marker));
  }
  // The same job with the credential runs.
  Client ok(s, "/websocket", kCred);
  ok.Text(JobJson(touch()));
  ok.Rest();
  EXPECT_EQ(ok.code, 1000);
  EXPECT_TRUE(fs::exists(marker));
}

// A program that cannot be started ends the job with a reason that says so.
TEST(Jobs, LaunchFailureClosesWithItsReason) {
  Server s;
  std::string notExec = s.dir + "/plain-file";
  std::ofstream(notExec) << "x";
  ::chmod(notExec.c_str(), 0755);  // executable, but no program
  Client c(s, "/websocket", kCred);
  model::Job j;
  j.Command = {notExec};
  c.Text(JobJson(j));
  std::string m;
  EXPECT_FALSE(c.Next(m));
  EXPECT_EQ(c.code, 1000);
  EXPECT_EQ(c.reason.rfind("Could not launch process: ", 0), 0u) << c.reason;
  EXPECT_NE(s.Out().find("| ERROR  | process    | "), std::string::npos) << s.Out();
}

bool Gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gone, or a zombie that waits for whoever adopted it.
bool Ended(int pid) {
  if (Gone(pid)) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A job whose peer goes away is ended: a child that ignores SIGINT by
// SIGTERM, one that ignores both by SIGKILL; the sequence's lines say so.
TEST(Jobs, PeerCloseEndsChildrenThatIgnoreSignals) {
  Server s;
  struct Case {
    const char* traps;
    std::string line;  // with P for the pid
  } cases[] = {
      {"INT", "SIGKILL unsuccessful to P: os: process already finished"},
      {"INT TERM", "SIGKILL did not terminate P!"},
  };
  for (const auto& c : cases) {
    Client cl(s, "/websocket", kCred);
    model::Job j;
    j.Command = {"sh", "-c", std::string("trap '' ") + c.traps + "; echo $$; exec sleep 60"};
    cl.Text(JobJson(j));
    std::string m;
    ASSERT_TRUE(cl.Next(m));
    int pid = std::atoi(m.c_str());
    ASSERT_GT(pid, 0);
    cl.Close();
    EXPECT_TRUE(testsupport::WaitFor([&] { return Gone(pid); }, 15s)) << c.traps;
    std::string want = std::regex_replace(c.line, std::regex("\\bP\\b"), std::to_string(pid));
    EXPECT_TRUE(testsupport::WaitFor([&] { return s.Out().find(want) != std::string::npos; }, 10s)) << s.Out();
  }
}

// What a job starts in the background ends with the job: when its own
// process ends (a child holding its output no longer keeps it open), and
// when the peer goes away.
TEST(Jobs, ProcessesAJobStartedEndWithIt) {
  Server s;
  struct Case {
    const char* name;
    std::string script;
    bool peerCloses;
  } cases[] = {
      {"child holding the output", "sleep 60 & echo $!", false},
      {"child with its own output", "sleep 60 >/dev/null 2>&1 & echo $!", false},
      {"peer goes away", "sleep 60 >/dev/null 2>&1 & echo $!; exec sleep 60", true},
  };
  for (const auto& c : cases) {
    Client cl(s, "/websocket", kCred);
    model::Job j;
    j.Command = {"sh", "-c", c.script};
    cl.Text(JobJson(j));
    std::string m;
    ASSERT_TRUE(cl.Next(m)) << c.name;
    int pid = std::atoi(m.c_str());
    ASSERT_GT(pid, 0) << c.name;
    if (c.peerCloses) {
      cl.Close();
    } else {
      cl.Rest();
      EXPECT_TRUE(cl.closed) << c.name << ": " << cl.end;
    }
    EXPECT_TRUE(testsupport::WaitFor([&] { return Ended(pid); }, 15s)) << c.name;
  }
}

// Interactive jobs run under a pseudo-terminal.
TEST(Jobs, InteractiveRunsUnderAPseudoTerminal) {
  Server s;
  Client c(s, "/websocket", kCred);
  model::Job j;
  j.Command = {"tty"};
  j.Interactive = true;
  c.Text(JobJson(j));
  std::string out = c.Rest();
  EXPECT_EQ(out.rfind("/dev/pts/", 0), 0u) << out;
  EXPECT_EQ(c.code, 1000);
}

// Client mode: the client run tool that lies six levels above zyld's own
// directory runs as another account through sudo, in the site's work
// directory, with the job's configuration in a file that is gone after.
TEST(Jobs, ClientModeRunsZylrunAsAnotherUserThroughSudo) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/sudo") || !fs::exists("/usr/sbin/useradd"))
    GTEST_SKIP() << "needs root, sudo and useradd";
  std::string user = "zylj" + std::to_string(::getpid() % 100000);
  ASSERT_FALSE(subproc::Run({.argv = {"/usr/sbin/useradd", "-M", "-s", "/bin/sh", user}}).error);
  struct Drop {
    std::string user;
    ~Drop() { (void)subproc::Run({.argv = {"/usr/sbin/userdel", user}}); }
  } drop{user};
  std::string root = testsupport::MakeTempDir("zylroot");
  ::chmod(root.c_str(), 0755);
  std::string binDir = root + "/a/b/c/d/e/f";
  fs::create_directories(binDir);
  for (std::string p = binDir; p != root; p = fs::path(p).parent_path().string()) ::chmod(p.c_str(), 0755);
  fs::copy_file(ZYLD_BIN, binDir + "/zyld");
  WriteExec(root + "/terraform/bin/client/zylrun",
            "#!/bin/sh\nid -un; pwd; echo \"$1 $2 $3\"; echo \"$4\"; cat \"$4\"; echo; echo \"$ZYLVANTA_SITE\"\n"
            "cat \"$ZYLVANTA_INPUT_FILE\"; echo; echo \"$ZYLVANTA_INPUT_FILE\"\n");
  for (auto p : {"/terraform", "/terraform/bin", "/terraform/bin/client"}) ::chmod((root + p).c_str(), 0755);
  {
    Server s(binDir + "/zyld", {}, {});
    Client c(s, "/websocket", kCred);
    model::Job j;
    j.Command = {"zylrun", "a", "b", "c", "CONFIG"};
    j.Client = true;
    j.User = user;
    j.Config = zjson::Bytes(std::string("cfg-data"));
    j.InputContent = zjson::Base64Encode("the input");
    c.Text(JobJson(j));
    std::string out = c.Rest();
    EXPECT_EQ(c.code, 1000) << c.reason;
    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 8u) << out << s.Out();
    EXPECT_EQ(lines[0], user);
    EXPECT_EQ(lines[1], "/tmp/zylvanta_t1_" + user);
    EXPECT_EQ(lines[2], "a b c");
    EXPECT_EQ(lines[3].rfind("/tmp/zylvantaclientcfg", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "cfg-data");
    EXPECT_EQ(lines[5], "t1");
    // The input file belongs to the job's account and no one else reads it.
    EXPECT_EQ(lines[6], "the input");
    passwd* pw = ::getpwnam(user.c_str());
    ASSERT_TRUE(pw);
    struct stat inSt {};
    ASSERT_EQ(::lstat(lines[7].c_str(), &inSt), 0) << lines[7];
    EXPECT_EQ(inSt.st_uid, pw->pw_uid);
    EXPECT_EQ(inSt.st_mode & 07777, 0600u);
    ::unlink(lines[7].c_str());
    EXPECT_FALSE(fs::exists(lines[3])) << "the configuration file stays";
    struct stat st {};
    ASSERT_EQ(::lstat(lines[1].c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0777u);

    // A work directory that someone else planted is refused and keeps its
    // mode: a link (to somewhere the job would then run), or a directory of
    // another account (which it could swap for a link once checked).
    std::string planted = "/tmp/zylvanta_t1_", target = root + "/elsewhere";
    struct Plant {
      const char* name;
      std::function<void()> plant;
      std::string checked;  // the directory whose mode must stay 0700
    } plants[] = {
        {"link",
         [&] {
           fs::create_directories(target);
           ::chmod(target.c_str(), 0700);
           fs::create_directory_symlink(target, planted);
         },
         target},
        {"directory of another account",
         [&] {
           fs::create_directory(planted);
           ::chmod(planted.c_str(), 0700);
           ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
         },
         planted},
    };
    j.User.clear();
    j.InputContent.clear();
    for (const auto& p : plants) {
      std::error_code ec;
      fs::remove_all(planted, ec);
      p.plant();
      Client l(s, "/websocket", kCred);
      l.Text(JobJson(j));
      EXPECT_EQ(l.Rest(), "") << p.name;
      EXPECT_EQ(l.reason.rfind("Failed to change permission on directory: /tmp/zylvanta_t1_ Error: ", 0), 0u)
          << p.name << ": " << l.reason;
      ASSERT_EQ(::stat(p.checked.c_str(), &st), 0) << p.name;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << p.name;
      fs::remove_all(planted, ec);
    }
  }
  std::error_code ec;
  fs::remove_all("/tmp/zylvanta_t1_" + user, ec);
  fs::remove_all(root, ec);
}

// A job handed to a client's job queue runs through zyld, and the queue
// keeps its first message; without the credential its result is the refusal.
TEST(Jobs, JobQueueRunsThroughZyld) {
  Server s;
  struct Case {
    std::string pair;
    std::string want;
  } cases[] = {
      {kPair, "hello from zyld\n"},
      {"", "Zylvanta Run Error: websocket: close 1000 (normal): Unauthorized"},
  };
  for (const auto& c : cases) {
    zydbg::JobQueue::Options o;
    o.caFile = s.caFile;
    o.workers = 1;
    o.credential = [p = c.pair](const std::string&) {
      return p.empty() ? std::pair<std::string, std::string>{} : std::pair<std::string, std::string>{"X-Zylvanta-Pair", p};
    };
    zydbg::JobQueue q(o);
    model::Jobqueue jq;
    jq.Job.Command = {"echo", "hello from zyld"};
    jq.SRUrl = "ws://" + s.Base() + "/websocket";
    q.Put(jq, true);
    std::string got;
    EXPECT_TRUE(testsupport::WaitFor(
        [&] {
          got += q.TakeResults();
          return !got.empty();
        },
        20s));
    EXPECT_EQ(got, c.want);
  }
}

// "/stat" reports the bytes of data frames read from on-prem sessions and
// written to them, as the hub relays them.
TEST(Routes, StatCountsTheOnpremFramesRelayedThroughTheHub) {
  Server s;
  auto stat = [&] {
    Client c(s, "/stat", kCred);
    std::string m;
    EXPECT_TRUE(c.Next(m));
    return m;
  };
  EXPECT_EQ(stat(), "Stat: Ingress : 0, Egress: 0\n");
  hubtest::ClientIo io;
  std::string url = "wss://" + s.Base() + "/ws";
  hubtest::Raw onprem(io.ioc(), url, s.caFile), cloud(io.ioc(), url, s.caFile);
  const std::string yes = R"({"type":"auth_reply","reply":"yes"})";
  // Handshake frames are read before admission: they count as off-prem.
  ASSERT_EQ(onprem.Handshake(hubtest::AuthFrame(true, kPair, true)), yes);
  ASSERT_EQ(cloud.Handshake(hubtest::AuthFrame(false, kPair)), yes);
  const std::string up = R"({"dst":"0","type":"\"rpc\"","id":"5","fn":"OffpremRpc.Getfile","args":{"message":"/x"},"more":0})";
  ASSERT_FALSE(onprem.Send(up));
  std::string atCloud = cloud.Read();
  ASSERT_NE(atCloud.find("\"dst\":\"1\""), std::string::npos) << atCloud;
  const std::string down = R"({"dst":"1","id":"5","result":{"ok":true},"more":-1})";
  ASSERT_FALSE(cloud.Send(down));
  std::string atOnprem = onprem.Read();
  ASSERT_EQ(atOnprem.find("ERR:"), std::string::npos) << atOnprem;
  EXPECT_EQ(stat(), "Stat: Ingress : " + std::to_string(up.size()) +
                        ", Egress: " + std::to_string(yes.size() + atOnprem.size()) + "\n");
}

TEST(Routes, EchoKeepsTheMessageType) {
  Server s;
  Client c(s, "/echo", {});
  std::string m;
  bool bin = false;
  c.Text("hello");
  ASSERT_TRUE(c.Next(m, &bin));
  EXPECT_EQ(m, "hello");
  EXPECT_FALSE(bin);
  c.Binary(std::string("\0\1\2", 3));
  ASSERT_TRUE(c.Next(m, &bin));
  EXPECT_EQ(m, std::string("\0\1\2", 3));
  EXPECT_TRUE(bin);
  c.Close();
}

// A line break a peer sends, in an echoed message or in a token's header,
// reaches the log escaped: it starts no line of its own.
TEST(Routes, PeerTextsAreLoggedEscaped) {
  Server s;
  {
    Client c(s, "/echo", kCred);
    c.Text("hello\nrecv: forged");
    std::string m;
    ASSERT_TRUE(c.Next(m));
    c.Close();
  }
  auto b64url = [](const std::string& v) {
    std::string t = zjson::Base64Encode(v);
    for (auto& ch : t) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    return t.substr(0, t.find('='));
  };
  std::string token = b64url(R"({"alg":"XS256\nValidation failed forged","typ":"JWT"})") + "." + b64url("{}") + ".c2ln";
  {
    Client c(s, "/websocket", {{"Authorization", "Bearer " + token}});
    model::Job j;
    j.Command = {"true"};
    c.Text(JobJson(j));
    c.Rest();
    EXPECT_EQ(c.reason, "Unauthorized");
  }
  std::string log;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        log = s.Log();
        return log.find("recv: hello\\nrecv: forged") != std::string::npos &&
               log.find("Validation failed") != std::string::npos;
      },
      10s))
      << log;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    EXPECT_NE(line.rfind("recv: forged", 0), 0u) << line;
    EXPECT_NE(line.rfind("Validation failed forged", 0), 0u) << line;
  }
}

struct Http {
  int code = 0;
  std::string body;
};
Http Curl(const std::string& url, const std::string& ca, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}"};
  if (!ca.empty()) argv.insert(argv.end(), {"--cacert", ca});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto o = subproc::Run({.argv = argv, .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
  auto nl = o.out.rfind('\n');
  if (nl == std::string::npos) return {0, o.out + o.err};
  return {std::atoi(o.out.c_str() + nl + 1), o.out.substr(0, nl)};
}

// "/pprof" starts the profiling listener on loopback once, and only for a
// websocket upgrade.
TEST(Routes, PprofStartsTheLoopbackProfilerOnce) {
  if (testsupport::CanConnect(6060)) GTEST_SKIP() << "port 6060 is taken";
  Server s;
  auto plain = Curl("https://" + s.Base() + "/pprof", s.caFile, {"-H", "X-Zylvanta-Pair: " + kPair});
  EXPECT_EQ(plain.code, 400) << plain.body;
  EXPECT_FALSE(testsupport::CanConnect(6060));
  for (int i = 0; i < 2; ++i) {
    Client c(s, "/pprof", kCred);
    std::string m;
    EXPECT_FALSE(c.Next(m));
  }
  ASSERT_TRUE(testsupport::WaitFor([] { return testsupport::CanConnect(6060); }, 10s));
  auto threads = Curl("http://127.0.0.1:6060/debug/pprof/threads", "");
  EXPECT_EQ(threads.code, 200);
  EXPECT_TRUE(std::regex_search(threads.body, std::regex(R"(^\d+ zyld [RSD]\n)"))) << threads.body;
  auto prof = Curl("http://127.0.0.1:6060/debug/pprof/profile?seconds=1", "");
  EXPECT_EQ(prof.code, 200);
  EXPECT_GT(prof.body.size(), 16u);
  auto heap = Curl("http://127.0.0.1:6060/debug/pprof/heap", "");
  EXPECT_EQ(heap.code, 501) << "zyld runs without tcmalloc here";
  // Not on other addresses of the host.
  EXPECT_NE(s.Err().find(""), std::string::npos);
  std::string listeners = ReadFile("/proc/net/tcp");
  EXPECT_NE(listeners.find("0100007F:17AC"), std::string::npos) << "127.0.0.1:6060";
  EXPECT_EQ(listeners.find("00000000:17AC"), std::string::npos) << "0.0.0.0:6060";
}

// "/requeue" runs the script with its four arguments and answers with its
// outcome.
TEST(Routes, RequeueRunsTheScript) {
  std::string tf = testsupport::MakeTempDir("zyltf");
  WriteExec(tf + "/bin/requeue.sh",
            "#!/bin/sh\necho \"$1|$2|$3|$4\" >>\"$(dirname \"$0\")/calls\"\n"
            "if [ \"$3\" = bad ]; then echo \"cannot requeue\"; echo oops >&2; exit 3; fi\n");
  Server s({"TERRAFORM_ROOT=" + tf});
  std::string base = "https://" + s.Base() + "/requeue?";
  struct Case {
    std::string query;
    int code;
    std::string body;
  } cases[] = {
      {"jobmanager=slurm&jobid=7&partition=p&clouduser=u", 200, "Requeued job 7 on slurm to partition p\n"},
      {"jobmanager=slurm&jobid=8&partition=q", 200, "Requeued job 8 on slurm to partition q\n"},
      {"jobmanager=slurm&jobid=9", 400, "Missing required params\n"},
      {"jobid=9&partition=p", 400, "Missing required params\n"},
      {"jobmanager=slurm&jobid=bad&partition=p", 500, "Failed: exit status 3\ncannot requeue\noops\n\n"},
      {"jobmanager=slurm&jobid=-1&partition=p", 400, "Refused parameter: -1\n"},
      {"jobmanager=--help&jobid=1&partition=p", 400, "Refused parameter: --help\n"},
      {"jobmanager=slurm&jobid=1&partition=p&clouduser=-u", 400, "Refused parameter: -u\n"},
  };
  for (const auto& c : cases) {
    auto r = Curl(base + c.query, s.caFile, {"-H", "X-Zylvanta-Pair: " + kPair});
    EXPECT_EQ(r.code, c.code) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
  EXPECT_EQ(ReadFile(tf + "/bin/calls"), "slurm|u|7|p\nslurm||8|q\nslurm||bad|p\n");
  std::error_code ec;
  fs::remove_all(tf, ec);

  Server none;
  auto r = Curl("https://" + none.Base() + "/requeue?jobmanager=a&jobid=1&partition=p", none.caFile,
                {"-H", "X-Zylvanta-Pair: " + kPair});
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, "TERRAFORM_ROOT not set\n");
}

}  // namespace

namespace {

// "/requeue", "/stat" and "/pprof" take a job's credential: without one,
// with a wrong pair or with a valid token whose role may not run jobs they
// answer 401 and do nothing; an admitted token's role gets through.
TEST(Routes, HubRoutesAdmitLikeJobs) {
  Idp idp;
  ASSERT_TRUE(idp.idp);
  std::string tf = testsupport::MakeTempDir("zyltf");
  WriteExec(tf + "/bin/requeue.sh", "#!/bin/sh\necho \"$1\" >>\"$(dirname \"$0\")/calls\"\n");
  std::vector<std::string> env = idp.idp->EnvFor(idp.aud, idp.ns, "4s");
  env.push_back("TERRAFORM_ROOT=" + tf);
  Server s(ZYLD_BIN, {}, env, PolicyFiles());
  struct Case {
    const char* name;
    std::vector<std::string> header;
    int requeue;
  } cases[] = {
      {"none", {}, 401},
      {"wrong pair", {"-H", "X-Zylvanta-Pair: nope"}, 401},
      {"viewer token", {"-H", "Authorization: Bearer " + idp.Token("viewer")}, 401},
      {"no role", {"-H", "Authorization: Bearer " + idp.Token(nullptr)}, 401},
      {"admin token", {"-H", "Authorization: Bearer " + idp.Token("admin")}, 200},
  };
  for (const auto& c : cases) {
    auto r = Curl("https://" + s.Base() + "/requeue?jobmanager=" + c.name[0] + "&jobid=1&partition=p", s.caFile,
                  c.header);
    EXPECT_EQ(r.code, c.requeue) << c.name << ": " << r.body;
    for (const char* path : {"/stat", "/pprof"}) {
      // A plain request that is admitted fails at the upgrade (400).
      auto u = Curl("https://" + s.Base() + path, s.caFile, c.header);
      EXPECT_EQ(u.code, c.requeue == 200 ? 400 : 401) << c.name << " " << path << ": " << u.body;
    }
  }
  EXPECT_EQ(ReadFile(tf + "/bin/calls"), "a\n");
  std::error_code ec;
  fs::remove_all(tf, ec);
}

int Threads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) ++n;
  return n;
}

// An echo holds no thread while it waits, takes small messages only (a
// larger one closes it with 1009) and the server stays answerable.
TEST(Routes, EchoIsSmallAndHoldsNoThread) {
  Server s;
  {
    Client c(s, "/echo", {});
    c.Binary(std::string(8 << 10, 'x'));
    std::string m;
    EXPECT_FALSE(c.Next(m));
    EXPECT_EQ(c.code, 1009) << c.end;
  }
  int before = Threads(s.Pid());
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Client>(s, "/echo", std::vector<std::pair<std::string, std::string>>{}));
  idle.back()->Text("still here");
  std::string m;
  ASSERT_TRUE(idle.back()->Next(m));
  EXPECT_EQ(m, "still here");
  EXPECT_LT(Threads(s.Pid()) - before, 50) << "idle echoes hold threads";
  auto page = Curl("https://" + s.Base() + "/", s.caFile);
  EXPECT_NE(page.code, 503);
  EXPECT_NE(page.code, 0);
}

}  // namespace
