// The workload runs ("/api/v1/jobs/run", workload role in VPN mode) and the
// web login form of the debug listener ("/" and "/vnc"), driven over HTTPS
// against a real zyld. Stand-ins for the deployment's programs (the client
// run tool, the VNC wrapper, the two project scripts) record their argument
// vector, environment and account under rec/; the password check is the
// real zylhelper through the real sudo, against a throwaway account.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "model/records.h"
#include "pkg/util/subproc/subproc.h"
#include "pkg/util/zjson/json.h"
#include "pkg/util/zstr/zstr.h"
#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/tls.h"
#include "tests/support/zyld.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteExec;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string kSite = "st7";
const std::string kBadLogin = "Please check username/password and try again.";
const std::string kPassword = "Vnc pa$$ 'word\"";

std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t j = s.find('\0', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::map<std::string, std::string> EnvMap(const std::string& nulSeparated) {
  std::map<std::string, std::string> m;
  for (const auto& e : SplitNul(nulSeparated)) {
    size_t eq = e.find('=');
    if (eq != std::string::npos) m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return m;
}

std::string FormEncode(const Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    for (const std::string* s : {&k, &v}) {
      for (unsigned char c : zstr::Bytes(*s)) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
        else {
          static const char* kHex = "0123456789ABCDEF";
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 15];
        }
      }
      if (s == &k) out += '=';
    }
  }
  return out;
}

bool HaveSudoAndRoot() { return ::geteuid() == 0 && fs::exists("/usr/bin/sudo") && fs::exists("/usr/sbin/useradd"); }

// A local account with a password, removed at the end.
class Account {
 public:
  explicit Account(const std::string& prefix) : name(prefix + std::to_string(::getpid() % 100000)) {
    auto add = subproc::Run({.argv = {"/usr/sbin/useradd", "-M", "-N", "-s", "/bin/sh", name}});
    for (int i = 0; i < 5 && add.status.code == 10; ++i) {  // 10: /etc/passwd busy
      std::this_thread::sleep_for(1s);
      add = subproc::Run({.argv = {"/usr/sbin/useradd", "-M", "-N", "-s", "/bin/sh", name}});
    }
    if (add.error) {
      ADD_FAILURE() << "useradd: " << add.err;
      return;
    }
    made_ = true;
    auto pw = subproc::Run({.argv = {"/usr/sbin/chpasswd"}, .input = name + ":" + kPassword + "\n"});
    EXPECT_FALSE(pw.error) << pw.err;
    if (passwd* p = ::getpwnam(name.c_str())) {
      uid = p->pw_uid;
      home = p->pw_dir;
    }
  }
  ~Account() {
    if (made_) (void)subproc::Run({.argv = {"/usr/sbin/userdel", name}});
  }
  std::string name, home;
  uid_t uid = 0;

 private:
  bool made_ = false;
};

struct Reply {
  int code = 0;
  std::string body, contentType;
};

// The deployment under a data root (stand-in programs, the sample page,
// zylhelper) and a zyld that serves it: the workload role in VPN mode on
// the main listener, the login form on the debug listener, both over TLS.
class Deployment {
 public:
  // helper: the program to put at bin/zylhelper (empty: the real one).
  explicit Deployment(const std::string& helper = "") {
    root = testsupport::MakeTempDir("zylwlroot");
    ::chmod(root.c_str(), 0755);
    rec = root + "/rec";
    fs::create_directories(rec);
    ::chmod(rec.c_str(), 0777);
    const std::string record = "printf '%s\\0' \"$@\" >" + rec + "/$T.argv; env -0 >" + rec + "/$T.env; id -un >" +
                               rec + "/$T.user\n";
    WriteExec(root + "/bin/client/zylrun",
              "#!/bin/sh\nT=zylrun; " + record +
                  "id -un; pwd; echo \"$ZYLVANTA_SITE\"\n"
                  "if [ -n \"$ZYLVANTA_INPUT_FILE\" ]; then cat \"$ZYLVANTA_INPUT_FILE\"; echo; "
                  "stat -c '%U %a' \"$ZYLVANTA_INPUT_FILE\"; rm -f \"$ZYLVANTA_INPUT_FILE\"; fi\n");
    WriteExec(root + "/bin/client/vnc/vncserver",
              "#!/bin/sh\nT=vnc; " + record +
                  "case \"$1\" in\n"
                  " -l) echo 'session :1'; while [ ! -e " + rec + "/gate ]; do sleep 0.05; done; echo 'session :2';;\n"
                  " vnc-create) echo created; exit 4;;\n"
                  " *) echo \"ran $1\";;\n"
                  "esac\n");
    WriteExec(root + "/track_projects.sh", "T=track; " + record + "echo \"track $*\"; echo to-stderr >&2\n");
    WriteExec(root + "/manual_destroy.sh",
              "T=destroy; " + record + "echo \"destroy $*\"; [ \"$3\" = fail ] && exit 5; exit 0\n");
    if (helper.empty()) fs::copy_file(ZYLHELPER_BIN, root + "/bin/zylhelper");
    else WriteExec(root + "/bin/zylhelper", helper);
    ::chmod((root + "/bin/zylhelper").c_str(), 0755);
    fs::create_directories(root + "/bin/client/templates");
    fs::copy_file(LOGIN_TEMPLATE, root + "/bin/client/templates/login.html");
    for (auto d : {"/bin", "/bin/client", "/bin/client/vnc", "/bin/client/templates"})
      ::chmod((root + d).c_str(), 0755);

    dir = testsupport::MakeTempDir("zylwl");
    ca = testsupport::MakeZyldPki(dir).caFile;
    // The debug port chosen here may be taken by another test before zyld
    // binds it: then zyld ends at once, and it starts again on another.
    for (int attempt = 1;; ++attempt) {
      if (Start()) return;
      if (attempt == 3 || !PortTaken()) {
        ADD_FAILURE() << "zyld did not listen: " << Log();
        return;
      }
      proc_.reset();
    }
  }

  // Starts zyld (its debug listener on a free port); true once it listens
  // on both ports.
  bool Start() {
    std::error_code ec;
    fs::remove(dir + "/zyld.out", ec);
    fs::remove(dir + "/zyld.err", ec);
    debugPort = testsupport::FreePort();
    // The server's own cloud credentials, which no other account may see.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + dir,
                                    "AWS_ACCESS_KEY_ID=AKIATEST", "AWS_SECRET_ACCESS_KEY=aws-secret",
                                    "AWS_SESSION_TOKEN=aws-token", "ARM_CLIENT_SECRET=arm-secret",
                                    "ARM_TENANT_ID=arm-tenant", "GOOGLE_APPLICATION_CREDENTIALS=/nowhere.json",
                                    "TF_VAR_google_credentials={}", "ZYLVANTA_KEEP=kept"};
    proc_ = std::make_unique<testsupport::Zyld>(testsupport::ZyldOptions{
        .bin = ZYLD_BIN,
        .args = {"--workload", "--VPN", "--certdir", dir + "/certs/", "--root", root, "--siteid", kSite, "--debugurl",
                 "127.0.0.1", "--debugport", std::to_string(debugPort), "--servermap",
                 "west=10.0.0.2:22, east = 10.0.0.1:22"},
        .env = std::move(env),
        .dir = dir,
        .out = "zyld.out",
        .err = "zyld.err",
        .stopSignal = SIGTERM,
        .ready = [this] { return testsupport::CanConnect(debugPort); }});
    port = proc_->port();
    return proc_->serving();
  }
  ~Deployment() {
    proc_.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(root, ec);
  }
  std::string Log() const { return ReadFile(dir + "/zyld.err"); }
  // zyld ended because another process had one of its ports.
  bool PortTaken() const { return Log().find("address already in use") != std::string::npos; }

  std::string RunUrl() const { return "https://127.0.0.1:" + std::to_string(port) + "/api/v1/jobs/run"; }
  std::string FormUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(debugPort) + path;
  }

  std::vector<std::string> Curl(const std::string& url, const std::string& method, const std::string& body,
                                const std::string& contentType) const {
    std::string bodyFile = dir + "/req." + std::to_string(++requests_);
    std::ofstream(bodyFile, std::ios::binary) << body;
    std::vector<std::string> argv = {"curl", "-sS", "-N", "--max-time", "60", "--cacert", ca, "-X", method,
                                     "-w", "\n@@%{http_code} %{content_type}"};
    if (method == "POST") argv.insert(argv.end(), {"-H", "Content-Type: " + contentType, "--data-binary", "@" + bodyFile});
    argv.push_back(url);
    return argv;
  }

  Reply Call(const std::string& url, const std::string& method = "GET", const std::string& body = "",
             const std::string& contentType = "application/json") const {
    auto o = subproc::Run({.argv = Curl(url, method, body, contentType),
                           .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
    return Parse(o.out);
  }
  Reply Post(const Fields& form, const std::string& query = "") const {
    return Call(FormUrl("/vnc" + query), "POST", FormEncode(form), "application/x-www-form-urlencoded");
  }
  Reply Run(const model::Job& job) const {
    model::CloudJob cj;
    cj.Job = job;
    return Call(RunUrl(), "POST", zjson::Marshal(cj));
  }

  static Reply Parse(const std::string& out) {
    Reply r;
    size_t at = out.rfind("\n@@");
    if (at == std::string::npos) return r;
    r.body = out.substr(0, at);
    std::string tail = out.substr(at + 3);
    r.code = std::atoi(tail.c_str());
    if (size_t sp = tail.find(' '); sp != std::string::npos) r.contentType = tail.substr(sp + 1);
    return r;
  }

  // What a stand-in program recorded of its last run (empty when it never ran).
  std::vector<std::string> Argv(const std::string& t) const { return SplitNul(ReadFile(rec + "/" + t + ".argv")); }
  std::map<std::string, std::string> Env(const std::string& t) const { return EnvMap(ReadFile(rec + "/" + t + ".env")); }
  std::string User(const std::string& t) const { return ReadFile(rec + "/" + t + ".user"); }
  bool Ran(const std::string& t) const { return fs::exists(rec + "/" + t + ".argv"); }
  void Forget() {
    for (const auto& e : fs::directory_iterator(rec)) fs::remove(e.path());
  }

  std::string root, rec, dir, ca;
  int port = 0, debugPort = 0;

 private:
  std::unique_ptr<testsupport::Zyld> proc_;
  mutable int requests_ = 0;
};

// A curl whose answer is read while it arrives.
class Stream {
 public:
  Stream(const Deployment& d, std::vector<std::string> argv) {
    auto p = subproc::Process::Start({.argv = std::move(argv), .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
    if (!p) {
      ADD_FAILURE() << p.error().text();
      return;
    }
    p_ = std::make_unique<subproc::Process>(std::move(*p));
  }
  ~Stream() {
    if (p_) p_->Wait();
  }
  // The next line of the answer with its line feed; empty at the end.
  std::string Line() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (!fill()) return "";
    }
  }
  Reply Rest() {
    while (fill()) {
    }
    return Deployment::Parse(std::exchange(buf_, ""));
  }

 private:
  bool fill() {
    if (!p_) return false;
    char b[4096];
    ssize_t n = ::read(p_->StdoutFd(), b, sizeof b);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  std::unique_ptr<subproc::Process> p_;
  std::string buf_;
};

std::string OutLine(const std::string& stream, const std::string& text) {
  return R"({"input_content":"","exit_status":0,"stdio":{")" + stream + R"(":")" + text + R"(\n"}})" "\n";
}
std::string ErrorLine(const std::string& text, int status = 0) {
  return R"({"input_content":"","exit_status":)" + std::to_string(status) + R"(,"stdio":{"error":")" + text +
         R"("}})" "\n";
}
std::string StatusLine(int status) {
  return R"({"input_content":"","exit_status":)" + std::to_string(status) + R"(,"stdio":{}})" "\n";
}

model::Job Cmd(std::vector<std::string> words) {
  model::Job j;
  j.Command = std::move(words);
  return j;
}

// ---- workload runs ----------------------------------------------------------

// The first line is answered while the command still waits for the test;
// lines of both streams follow, and the exit status ends the answer, whose
// status stays 200 because output came first.
TEST(WorkloadRun, StreamsLinesWhileTheCommandRuns) {
  Deployment d;
  std::string gate = d.dir + "/gate";
  model::CloudJob cj;
  cj.Job = Cmd({"/bin/sh", "-c",
                "echo first; while [ ! -e " + gate + " ]; do sleep 0.05; done; echo second >&2; echo third; exit 3"});
  Stream s(d, d.Curl(d.RunUrl(), "POST", zjson::Marshal(cj), "application/json"));
  EXPECT_EQ(s.Line(), OutLine("stdout", "first"));
  EXPECT_FALSE(fs::exists(gate));
  std::ofstream(gate) << "";
  std::vector<std::string> next = {s.Line(), s.Line()};
  std::sort(next.begin(), next.end());
  EXPECT_EQ(next, (std::vector<std::string>{OutLine("stderr", "second"), OutLine("stdout", "third")}));
  Reply r = s.Rest();
  EXPECT_EQ(r.body, StatusLine(3));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.contentType, "application/json");
}

TEST(WorkloadRun, Answers) {
  Deployment d;
  const std::string big(100 * 1024, 'x');
  model::Job withEnv = Cmd({"/bin/sh", "-c", "echo \"$ZYLVANTA_SITE $ZYLVANTA_KEEP\""});
  withEnv.Env = {"ZYLVANTA_SITE=mine", "ZYLVANTA_SITE=last"};
  model::Job withInput = Cmd({"/bin/sh", "-c", "cat \"$ZYLVANTA_INPUT_FILE\"; echo; stat -c %a \"$ZYLVANTA_INPUT_FILE\"; rm \"$ZYLVANTA_INPUT_FILE\""});
  withInput.InputContent = zjson::Base64Encode("in put");
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string want;
  } cases[] = {
      {"not JSON", "{not json", 400, ErrorLine("Bad request")},
      {"empty command", zjson::Marshal(model::CloudJob{}), 400, ErrorLine("Empty command")},
      {"no such program", "", 400, ErrorLine("No such path :no-such-program-zyl")},
      {"silent failure", "", 400, StatusLine(1)},
      {"success after output", "", 200, OutLine("stdout", "a") + OutLine("stdout", "b")},
      {"killed", "", 400, ErrorLine("cmd.Wait() failed with signal: killed", 1)},
      {"later env entry wins, server env kept", "", 200, OutLine("stdout", "last kept")},
      {"site tag", "", 200, OutLine("stdout", kSite)},
      {"input file, private", "", 200, OutLine("stdout", "in put") + OutLine("stdout", "600")},
      {"line of 100 KiB then failure", "", 200, OutLine("stderr", "after") + StatusLine(2)},
  };
  std::map<std::string, model::Job> jobs = {
      {"no such program", Cmd({"no-such-program-zyl"})},
      {"silent failure", Cmd({"/bin/sh", "-c", "exit 1"})},
      {"success after output", Cmd({"/bin/sh", "-c", "echo a; echo b"})},
      {"killed", Cmd({"/bin/sh", "-c", "kill -9 $$"})},
      {"later env entry wins, server env kept", withEnv},
      {"site tag", Cmd({"/bin/sh", "-c", "echo $ZYLVANTA_SITE"})},
      {"input file, private", withInput},
      {"line of 100 KiB then failure", Cmd({"/bin/sh", "-c", "echo " + big + "; echo after >&2; exit 2"})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (auto it = jobs.find(c.name); it != jobs.end()) {
      model::CloudJob cj;
      cj.Job = it->second;
      c.body = zjson::Marshal(cj);
    }
    Reply r = d.Call(d.RunUrl(), "POST", c.body);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.want);
  }
}

// Client mode: the stand-in zylrun runs as the account through sudo, in
// the site's directory for that account, with its words unchanged, the
// input file owned by the account and private, and none of the server's
// credentials.
TEST(WorkloadRun, ClientModeRunsZylrunAsTheAccount) {
  if (!HaveSudoAndRoot()) GTEST_SKIP() << "needs root, sudo and useradd";
  Account acct("zylwr");
  Deployment d;
  model::Job j = Cmd({"zylrun", "a b", "$(touch /tmp/zylpwned)", "'q\"", ""});
  j.Client = true;
  j.User = acct.name;
  j.InputContent = zjson::Base64Encode("the input");
  j.Env = {"EXTRA=1"};
  Reply r = d.Run(j);
  std::string dir = "/tmp/zylvanta_" + kSite + "_" + acct.name;
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, OutLine("stdout", acct.name) + OutLine("stdout", dir) + OutLine("stdout", kSite) +
                        OutLine("stdout", "the input") + OutLine("stdout", acct.name + " 600"));
  EXPECT_EQ(d.Argv("zylrun"), (std::vector<std::string>{"a b", "$(touch /tmp/zylpwned)", "'q\"", ""}));
  EXPECT_FALSE(fs::exists("/tmp/zylpwned"));
  auto env = d.Env("zylrun");
  EXPECT_EQ(env["EXTRA"], "1");
  EXPECT_EQ(env["ZYLVANTA_SITE"], kSite);
  for (auto name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "ARM_CLIENT_SECRET", "ZYLVANTA_KEEP"})
    EXPECT_FALSE(env.contains(name)) << name;
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  fs::remove_all(dir);
}

// Requests that must start nothing: each gets its one 400 line and the
// stand-in zylrun never runs.
TEST(WorkloadRun, RefusedRunsStartNothing) {
  Deployment d;
  std::string planted = "/tmp/zylvanta_" + kSite + "_root";
  std::string target = d.dir + "/elsewhere";
  fs::remove_all(planted);  // left by an interrupted earlier run
  struct Case {
    const char* name;
    std::string user;
    std::string input;
    std::function<void()> plant;
    std::string want;
    std::string word = "x";
    std::string env = "EXTRA=1";
  } cases[] = {
      {"no user", "", "", {}, ErrorLine("User not set")},
      {"user with a slash", "../x", "", {}, ErrorLine("Refused user name: ../x")},
      {"user read as an option", "-root", "", {}, ErrorLine("Refused user name: -root")},
      {"numeric user", "#0", "", {}, ErrorLine("Refused user name: #0")},
      {"unknown user", "no-such-user-zyl", "", {}, ErrorLine("No such user: no-such-user-zyl")},
      {"input not base64", "root", "%%%", {}, ErrorLine("Decoding input file")},
      {"planted link as the work directory", "root", "",
       [&] {
         fs::create_directories(target);
         fs::create_directory_symlink(target, planted);
       },
       ErrorLine("Failed to change permission on directory: " + planted + " error: chmod " + planted +
                 ": not a directory")},
      {"word with a NUL", "root", "", {}, ErrorLine("cmd.Start() failed with exec: a word or environment entry holds NUL"),
       std::string("a\0b", 3)},
      {"environment entry with a NUL", "root", "", {},
       ErrorLine("cmd.Start() failed with exec: a word or environment entry holds NUL"), "x",
       std::string("A=1\0B=2", 7)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.plant) c.plant();
    model::Job j = Cmd({"zylrun", c.word});
    j.Client = true;
    j.User = c.user;
    j.InputContent = c.input;
    j.Env = {c.env};
    Reply r = d.Run(j);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.body, c.want);
    EXPECT_FALSE(d.Ran("zylrun"));
    if (c.plant) fs::remove(planted);
    else EXPECT_FALSE(fs::exists(planted)) << "a work directory was made";
  }
  fs::remove_all("/tmp/zylvanta_" + kSite + "_root");
}

// ---- web login form ---------------------------------------------------------

TEST(WebForm, LoginPageRendersTheTemplate) {
  Deployment d;
  Reply r = d.Call(d.FormUrl("/"));
  EXPECT_EQ(r.code, 200) << d.Log();
  EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  passwd* me = ::getpwuid(::geteuid());
  ASSERT_TRUE(me);
  EXPECT_NE(r.body.find("administrator (" + std::string(me->pw_name) + ")"), std::string::npos) << r.body;
  size_t east = r.body.find("<option value=\"10.0.0.1:22\">east (10.0.0.1:22)</option>");
  size_t west = r.body.find("<option value=\"10.0.0.2:22\">west (10.0.0.2:22)</option>");
  EXPECT_NE(east, std::string::npos) << r.body;
  EXPECT_NE(west, std::string::npos);
  EXPECT_LT(east, west);
  EXPECT_EQ(r.body.find("{{"), std::string::npos);

  EXPECT_EQ(d.Call(d.FormUrl("/vnc")).code, 405);
  EXPECT_EQ(d.Call(d.FormUrl("/"), "POST", "", "text/plain").code, 405);

  std::string page = d.root + "/bin/client/templates/login.html";
  fs::rename(page, page + ".away");
  r = d.Call(d.FormUrl("/"));
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, "open " + page + ": no such file or directory\n");
  std::ofstream(page) << "<p>{{.Missing}}</p>";
  r = d.Call(d.FormUrl("/"));
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, "template: login.html:1: executing: can't evaluate field Missing\n");
}

Fields Login(const std::string& user, const std::string& password, Fields more) {
  Fields f = {{"username", user}, {"password", password}};
  f.insert(f.end(), more.begin(), more.end());
  return f;
}

// The right password runs the action as the account, streaming its lines;
// a wrong one runs nothing.
TEST(WebForm, PasswordCheckAndActions) {
  if (!HaveSudoAndRoot()) GTEST_SKIP() << "needs root, sudo and useradd";
  Account acct("zylwf");
  Deployment d;

  // A wrong password (after PAM's failure delay), also for the project
  // actions of an administrator.
  for (const Fields& more : {Fields{{"main_option", "VNC"}, {"vnc_option", "VNCLIST"}},
                             Fields{{"login_type", "admin"}, {"admin_main_option", "PROJECT"}}}) {
    Fields f = Login(acct.name, "wrong", more);
    if (more[0].second == "admin") f[0].second = ::getpwuid(::geteuid())->pw_name;
    Reply r = d.Post(f);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, kBadLogin);
  }
  EXPECT_FALSE(d.Ran("vnc"));
  EXPECT_FALSE(d.Ran("track"));

  // VNCLIST: the first line arrives while the wrapper still waits.
  {
    Stream s(d, d.Curl(d.FormUrl("/vnc"), "POST",
                       FormEncode(Login(acct.name, kPassword, {{"main_option", "VNC"}, {"vnc_option", "VNCLIST"},
                                                               {"source", "10.0.0.1:22"}, {"destination", "/d"}})),
                       "application/x-www-form-urlencoded"));
    EXPECT_EQ(s.Line(), "session :1\n");
    std::ofstream(d.rec + "/gate") << "";
    EXPECT_EQ(s.Line(), "session :2\n");
    Reply r = s.Rest();
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.contentType, "text/plain");
  }
  EXPECT_EQ(d.Argv("vnc"), std::vector<std::string>{"-l"});
  EXPECT_EQ(d.User("vnc"), acct.name + "\n");
  auto env = d.Env("vnc");
  EXPECT_EQ(env["ZYLVANTA_PROJECT"], "default");
  EXPECT_EQ(env["ZYLVANTA_NONINTERACTIVE_SHELL"], "1");
  EXPECT_EQ(env["HOME"], acct.home);
  EXPECT_EQ(env["ZYLVANTA_SERVER"], "10.0.0.1:22:/d");
  EXPECT_EQ(env["ZYLVANTA_KEEP"], "kept");
  std::string local = env["ZYLVANTA_LOCAL_SERVER"];
  EXPECT_TRUE(local.ends_with(":" + std::to_string(d.port)) && local.size() > std::to_string(d.port).size() + 1)
      << local;
  for (auto name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "ARM_CLIENT_SECRET",
                    "ARM_TENANT_ID", "GOOGLE_APPLICATION_CREDENTIALS", "TF_VAR_google_credentials"})
    EXPECT_FALSE(env.contains(name)) << name;

  struct Case {
    const char* name;
    Fields fields;
    std::string want;
    std::vector<std::string> argv;  // of the wrapper; empty: it must not run
    std::map<std::string, std::string> env = {};
  } cases[] = {
      {"password with blanks and quotes", {{"main_option", "VNC"}, {"vnc_option", "VNCPASSWORD"},
                                           {"vnc_password", "a b'\"$(id)`x`"}},
       "ran -p\n", {"-p", "a b'\"$(id)`x`"}},
      {"empty password word left out", {{"main_option", "VNC"}, {"vnc_option", "VNCPASSWORD"}}, "ran -p\n", {"-p"}},
      {"kill", {{"main_option", "VNC"}, {"vnc_option", "VNCKILL"}, {"vnc_kill_port", "3"}}, "ran -k\n", {"-k", ":3"}},
      {"show password", {{"main_option", "VNC"}, {"vnc_option", "VNCSHOWPASSWORD"}}, "ran -sp\n", {"-sp"}},
      {"failing action", {{"main_option", "VNC"}, {"vnc_option", "VNCCREATE"}},
       "created\nError executing command: exit status 4", {"vnc-create"}},
      {"project list", {{"main_option", "PROJECT"}, {"project_option", "LISTPROJECT"}, {"zylvanta_project", "p1"}},
       "ran list-project\n", {"list-project"}, {{"ZYLVANTA_PROJECT", "p1"}}},
      {"create", {{"main_option", "PROJECT"}, {"project_option", "CREATEPROJECT"}}, "ran create-project\n",
       {"create-project"}},
      {"destroy", {{"main_option", "PROJECT"}, {"project_option", "DESTROYPROJECT"}}, "ran destroy-project\n",
       {"destroy-project"}},
      {"snapshot", {{"main_option", "PROJECT"}, {"project_option", "PROJECTSNAPSHOT"}}, "ran snapshot-project\n",
       {"snapshot-project"}},
      {"download", {{"main_option", "PROJECT"}, {"project_option", "PROJECTDOWNLOAD"},
                    {"source_download", "/a b"}, {"destination_download", "/c"}},
       "ran download-project\n", {"download-project", "/a b", "/c"}},
      {"download without paths", {{"main_option", "PROJECT"}, {"project_option", "PROJECTDOWNLOAD"}},
       "ran download-project\n", {"download-project"}},
      {"relative source", {{"main_option", "PROJECT"}, {"project_option", "PROJECTDOWNLOAD"},
                           {"source_download", "a"}, {"destination_download", "b"}},
       "Error: source path is not absolute.", {}},
      {"relative destination", {{"main_option", "PROJECT"}, {"project_option", "PROJECTDOWNLOAD"},
                                {"destination_download", "b"}},
       "Error: Destination path is not absolute.", {}},
      {"bad VNC option", {{"main_option", "VNC"}, {"vnc_option", "X"}}, "Error: Invalid VNC option selected", {}},
      {"bad project option", {{"main_option", "PROJECT"}}, "Error: Invalid project option selected", {}},
      {"bad main option", {{"main_option", "SHELL"}}, "Error: Unsupported main option", {}},
      {"admin actions need the server's account", {{"login_type", "admin"}, {"admin_main_option", "PROJECT"}},
       "Access denied: wrong user", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.Forget();
    Reply r = d.Post(Login(acct.name, kPassword, c.fields));
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, c.want);
    if (c.argv.empty()) {
      EXPECT_FALSE(d.Ran("vnc"));
      continue;
    }
    EXPECT_EQ(d.Argv("vnc"), c.argv);
    auto e = d.Env("vnc");
    for (const auto& [k, v] : c.env) EXPECT_EQ(e[k], v) << k;
    EXPECT_FALSE(e.contains("ZYLVANTA_SERVER"));
  }
}

// Unsafe input: each refused with a clear answer, and nothing runs.
TEST(WebForm, UnsafeInputRunsNothing) {
  if (!HaveSudoAndRoot()) GTEST_SKIP() << "needs root, sudo and useradd";
  Account acct("zylwu");
  Deployment d;
  const Fields vnc = {{"main_option", "VNC"}, {"vnc_option", "VNCSHOWPASSWORD"}};
  struct Case {
    const char* name;
    Fields fields;
    std::string query;
    std::string want;
  } cases[] = {
      {"user read as an option", Login("-u" + acct.name, kPassword, vnc), "", kBadLogin},
      {"numeric user", Login("#0", kPassword, vnc), "", kBadLogin},
      {"unknown user", Login("no-such-user-zyl", kPassword, vnc), "", kBadLogin},
      {"password only in the URL", Login(acct.name, "", vnc), "?password=" + FormEncode({{"", kPassword}}).substr(1),
       kBadLogin},
      {"line end in a field", Login(acct.name, kPassword, {{"main_option", "VNC"}, {"vnc_option", "VNCPASSWORD"},
                                                           {"vnc_password", "x\ny"}}),
       "", "Error: form field vnc_password holds a line end or NUL"},
      {"carriage return in the user name", Login(acct.name + "\r", kPassword, vnc), "",
       "Error: form field username holds a line end or NUL"},
      {"NUL in the password", Login(acct.name, kPassword + std::string(1, '\0'), vnc), "",
       "Error: form field password holds a line end or NUL"},
      {"line end in a field from the URL", Login(acct.name, kPassword, vnc), "?zylvanta_project=a%0Ab",
       "Error: form field zylvanta_project holds a line end or NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = d.Post(c.fields, c.query);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, c.want);
    EXPECT_FALSE(d.Ran("vnc"));
  }
  // The same form with the password in the body runs.
  Reply r = d.Post(Login(acct.name, kPassword, vnc));
  EXPECT_EQ(r.body, "ran -sp\n");
}

// The administrator's project actions run the two scripts as the server's
// own account with the input as one argument. The password check is a
// stand-in here (the server's account has no password to test with); it
// records what it was given.
TEST(WebForm, AdministratorProjectActions) {
  if (!HaveSudoAndRoot()) GTEST_SKIP() << "needs root and sudo";
  std::string recdir = testsupport::MakeTempDir("zylwlhelper");
  ::chmod(recdir.c_str(), 0777);
  Deployment d("#!/bin/sh\nprintf '%s\\0' \"$@\" >" + recdir +
               "/argv\nIFS= read -r pw; printf '%s' \"$pw\" >" + recdir + "/pw\n[ \"$pw\" = adminpw ]\n");
  std::string me = ::getpwuid(::geteuid())->pw_name;
  auto admin = [&](Fields more) {
    Fields f = Login(me, "adminpw", {{"login_type", "admin"}, {"admin_main_option", "PROJECT"}});
    f.insert(f.end(), more.begin(), more.end());
    return f;
  };
  struct Case {
    const char* name;
    Fields fields;
    std::string want;
    std::string script;  // "track", "destroy" or "" for none
    std::vector<std::string> argv;
  } cases[] = {
      {"list without input", admin({{"project_sub_option", "LIST"}}), "Error: Username or 'all' is required for LIST",
       "", {}},
      {"destroy without input", admin({{"project_sub_option", "DESTROY"}}),
       "Error: Username or 'all' is required for DESTROY", "", {}},
      {"list", admin({{"project_sub_option", "LIST"}, {"project_input", "all; id"}}), "track local all; id\nto-stderr\n",
       "track", {"local", "all; id"}},
      {"destroy", admin({{"project_sub_option", "DESTROY"}, {"project_input", "bob"}}),
       "destroy local destroyinfra bob\n", "destroy", {"local", "destroyinfra", "bob"}},
      {"destroy failing", admin({{"project_sub_option", "DESTROY"}, {"project_input", "fail"}}),
       "Error running manual_destroy.sh: exit status 5\n", "destroy", {"local", "destroyinfra", "fail"}},
      {"wrong password", Login(me, "nope", {{"login_type", "admin"}, {"admin_main_option", "PROJECT"},
                                            {"project_sub_option", "LIST"}, {"project_input", "all"}}),
       kBadLogin, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.Forget();
    Reply r = d.Post(c.fields);
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.body, c.want);
    for (std::string t : {"track", "destroy"}) {
      if (t == c.script) {
        EXPECT_EQ(d.Argv(t), c.argv);
        EXPECT_EQ(d.User(t), me + "\n");
      } else {
        EXPECT_FALSE(d.Ran(t)) << t;
      }
    }
    EXPECT_FALSE(d.Ran("vnc"));
  }
  // The password reached the check on its standard input only.
  EXPECT_EQ(SplitNul(ReadFile(recdir + "/argv")), (std::vector<std::string>{"--mode", "authcheck", "--username", me}));
  EXPECT_EQ(ReadFile(recdir + "/pw"), "nope");
  EXPECT_EQ(d.Log().find("adminpw"), std::string::npos);
  // A name that no account has goes through the same check (and its
  // delay), so the answer does not tell which accounts exist.
  Reply r = d.Post(Login("no-such-user-zyl", "guess", {{"main_option", "VNC"}, {"vnc_option", "VNCLIST"}}));
  EXPECT_EQ(r.body, kBadLogin);
  EXPECT_EQ(SplitNul(ReadFile(recdir + "/argv")),
            (std::vector<std::string>{"--mode", "authcheck", "--username", "no-such-user-zyl"}));
  EXPECT_EQ(ReadFile(recdir + "/pw"), "guess");
  EXPECT_FALSE(d.Ran("vnc"));
  fs::remove_all(recdir);
}

// The sample page in a real browser: it renders, and submitting the form
// shows the action's output.
TEST(WebForm, BrowserSubmitsTheForm) {
  if (!HaveSudoAndRoot()) GTEST_SKIP() << "needs root, sudo and useradd";
  if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/chromedriver"))
    GTEST_SKIP() << "needs chromium and chromium-driver";
  Account acct("zylwb");
  Deployment d;
  std::ofstream(d.rec + "/gate") << "";
  auto spki = subproc::Run({.argv = {"/bin/sh", "-c",
                                     "openssl x509 -in \"$0\" -pubkey -noout | openssl pkey -pubin -outform der | "
                                     "openssl dgst -sha256 -binary | base64",
                                     d.dir + "/certs/new.crt"}});
  ASSERT_FALSE(spki.error) << spki.err;
  std::string profile = d.dir + "/chromium";
  auto o = subproc::Run({.argv = {"/usr/bin/python3", SELENIUM_SCRIPT, d.FormUrl("/"),
                                  spki.out.substr(0, spki.out.find('\n')), profile, acct.name, kPassword},
                         .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + d.dir}});
  if (o.status.code == 77) GTEST_SKIP() << "Chromium could not start: " << o.out << o.err;
  EXPECT_EQ(o.status.code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("PAGE OK"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("session :1\nsession :2"), std::string::npos) << o.out;
  EXPECT_EQ(d.Argv("vnc"), std::vector<std::string>{"-l"});
}

}  // namespace
