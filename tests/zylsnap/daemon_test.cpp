// The daemon mode on 127.0.0.1:9092 (shared with the sign-on callback, so
// these cases hold the port9092 lock): copies set up, listed and finished
// by request, the answers to wrong requests, and what ends it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "pkg/util/subproc/subproc.h"
#include "tests/support/child.h"
#include "tests/support/net.h"
#include "tests/support/wait.h"
#include "tests/support/tls.h"
#include "tests/zylsnap/fakeapi.h"

namespace fs = std::filesystem;
using snaptest::FakeApi;
using snaptest::Rec;

namespace {

const std::string kRoot = "/c/acme-p/cache_dir";

struct Http {
  int code = 0;
  std::string body, type;
};

Http Post(const std::string& path, const std::string& body, const std::string& method = "POST",
          const std::vector<std::string>& headers = {}, const std::string& type = "application/json") {
  subproc::Options o;
  o.argv = {"/usr/bin/curl", "-s", "-X", method, "-w", "\n%{http_code}\n%{content_type}", "--max-time", "60"};
  for (const auto& h : headers) o.argv.insert(o.argv.end(), {"-H", h});
  if (!body.empty()) o.argv.insert(o.argv.end(), {"-H", "Content-Type: " + type, "--data-binary", body});
  o.argv.push_back("http://127.0.0.1:9092" + path);
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto out = subproc::Run(o);
  Http h;
  auto t = out.out.rfind('\n');
  auto c = out.out.rfind('\n', t - 1);
  if (t == std::string::npos || c == std::string::npos) return h;
  h.type = out.out.substr(t + 1);
  h.code = std::atoi(out.out.c_str() + c + 1);
  h.body = out.out.substr(0, c);
  return h;
}

// The daemon as a child, its output collected in a file; started once it
// serves on 9092 (or has ended).
class Daemon : public testsupport::Child {
 public:
  explicit Daemon(const std::string& dir, std::vector<std::string> env = {})
      : Child(testsupport::ChildOptions{.argv = {ZYLSNAP_BIN, "-D"},
                                        .env = WithPath(std::move(env)),
                                        .out = dir + "/daemon.out",
                                        .append = false}) {
    testsupport::WaitFor([&] { return testsupport::CanConnect(9092) || !Running(); }, std::chrono::seconds(10));
  }

 private:
  static std::vector<std::string> WithPath(std::vector<std::string> env) {
    env.push_back("PATH=/usr/bin:/bin");
    return env;
  }
};

std::string JsonArgs(const std::vector<std::string>& v) { return zjson::Marshal(v); }

}  // namespace

TEST(Daemon, TwoCopiesAndWrongRequests) {
  std::string dir = testsupport::MakeTempDir("zylsnap-d-");
  FakeApi api;
  api.SetMeta(kRoot + "/meta/a", {Rec("x.stat", 0644, 1, 1), Rec("y.stat", 0644, 1, 1)});
  api.SetMeta(kRoot + "/meta/b", {Rec("z.stat", 0600, 1, 1)});
  for (std::string f : {"/data/a/x", "/data/a/y", "/data/b/z"}) api.files[kRoot + f] = "c";
  Daemon d(dir);
  ASSERT_TRUE(testsupport::CanConnect(9092)) << d.Out();

  auto copyArgs = [&](const std::string& sub) {
    return JsonArgs({"name", "-r", "1", "-f", "log", "-w", "16", "--url", "127.0.0.1", "--port", api.port(), "--pair",
                     "the-pair", "-q", "download:" + kRoot + ":/" + sub, "download:" + dir + "/out:/" + sub});
  };
  struct Step {
    std::string name, path, body, method;
    int code;
    std::string reply;
  } steps[] = {
      {"run before init", "/Run", "", "POST", 409, R"({"error":"No copy is set up: post /Init first"})"},
      {"close before init", "/Close", "", "POST", 409, R"({"error":"No copy is set up: post /Init first"})"},
      {"body not JSON", "/Init", "not json", "POST", 400, R"({"error":"Bad request"})"},
      {"array of numbers", "/Init", "[1,2]", "POST", 400, R"({"error":"Bad request"})"},
      {"object", "/Init", R"({"a":"b"})", "POST", 400, R"({"error":"Bad request"})"},
      {"init", "/Init", copyArgs("a"), "POST", 200, R"("")"},
      {"run by GET", "/Run", "", "GET", 405, ""},
      {"unknown path", "/UpdateSource", R"(["/d",".so"])", "POST", 404, "404 page not found\n"},
      {"run", "/Run", "", "POST", 200, R"("")"},
      {"close", "/Close", "", "POST", 200, R"("")"},
      {"second close", "/Close", "", "POST", 409, R"({"error":"No copy is set up: post /Init first"})"},
      {"run after close", "/Run", "", "POST", 409, R"({"error":"No copy is set up: post /Init first"})"},
      {"second init", "/Init", copyArgs("b"), "POST", 200, R"("")"},
      {"second run", "/Run", "", "POST", 200, R"("")"},
      {"second close", "/Close", "", "POST", 200, R"("")"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto h = Post(s.path, s.body, s.method);
    EXPECT_EQ(h.code, s.code) << d.Out();
    EXPECT_EQ(h.body, s.reply);
    if (s.code == 200 || s.code == 400) {
      EXPECT_EQ(h.type, "application/json");
    }
  }
  EXPECT_EQ(std::ifstream(dir + "/out/x").good(), true);
  EXPECT_EQ(std::ifstream(dir + "/out/z").good(), true);
  auto out = d.Out();
  // The second summary counts the first copy's objects too.
  std::regex two("Finished successfully\nSuccess: [0-9]+; Skipped: 0; Failed: 0; Total processed: 2\n[^]*"
                 "Finished successfully\nSuccess: [0-9]+; Skipped: 0; Failed: 0; Total processed: 3\n");
  EXPECT_TRUE(std::regex_search(out, two)) << out;
  EXPECT_TRUE(testsupport::CanConnect(9092));
  fs::remove_all(dir);
}

// A page of another site (a plain-text POST needs no preflight) or a name
// rebound to 127.0.0.1 reaches nothing: the list file named in its "/Init"
// is left alone. A debug API that never answers fails the copy's listing
// once ZYLVANTA_SNAP_API_TIMEOUT has passed, and "/Close" is answered.
TEST(Daemon, RefusesForeignPagesAndAnswersAStalledApi) {
  std::string dir = testsupport::MakeTempDir("zylsnap-d-");
  std::string list = dir + "/precious";
  {
    std::ofstream(list) << "keep me\n";
  }
  FakeApi api;
  api.SetMeta(kRoot + "/meta/a", {Rec("x.stat", 0644, 1, 1)});
  api.files[kRoot + "/data/a/x"] = "c";
  api.delay = std::chrono::milliseconds(5000);
  Daemon d(dir, {"ZYLVANTA_SNAP_API_TIMEOUT=1"});
  ASSERT_TRUE(testsupport::CanConnect(9092)) << d.Out();
  std::string init = JsonArgs({"name", "-f", "log", "--list", list, "--url", "127.0.0.1", "--port", api.port(),
                               "--pair", "the-pair", "-q", "download:" + kRoot + ":/a", "download:" + dir + "/out:/a"});
  struct Case {
    std::string name;
    std::vector<std::string> headers;
  } foreign[] = {
      {"another site's page", {"Origin: http://evil.example"}},
      {"a cross-site fetch", {"Sec-Fetch-Site: cross-site"}},
      {"an opaque origin", {"Origin: null"}},
      {"a rebound name", {"Host: evil.example:9092"}},
      {"another port", {"Host: 127.0.0.1:80"}},
  };
  for (const auto& c : foreign) {
    SCOPED_TRACE(c.name);
    for (const std::string path : {"/Init", "/Run", "/Close"}) {
      auto h = Post(path, path == "/Init" ? init : "", "POST", c.headers, "text/plain");
      EXPECT_EQ(h.code, 403) << path << " " << h.body;
    }
  }
  std::ifstream f(list);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "keep me\n");

  // The daemon's own name and localhost are served.
  EXPECT_EQ(Post("/Run", "", "POST", {"Host: localhost:9092"}).code, 409);
  EXPECT_EQ(Post("/Init", init, "POST", {"Origin: http://127.0.0.1:9092"}).code, 200) << d.Out();
  auto run = Post("/Run", "");
  EXPECT_EQ(run.code, 502) << run.body << d.Out();
  EXPECT_EQ(Post("/Close", "").code, 200) << d.Out();
  EXPECT_NE(d.Out().find("Listing Dir failed"), std::string::npos) << d.Out();
  EXPECT_TRUE(testsupport::CanConnect(9092)) << "the daemon goes on";
  fs::remove_all(dir);
}

TEST(Daemon, InitEndsIt) {
  std::string dir = testsupport::MakeTempDir("zylsnap-d-");
  struct Case {
    std::string name, body;
    int status;
    std::string out;
  } cases[] = {
      {"null", "null", 1, "Incorrect Source \n"},
      {"empty array", "[]", 1, "Incorrect Source \n"},
      {"the prefetch control's init",
       JsonArgs({"-d", "-f", "log", "--username", "u", "--uid", "1000", "--gid", "1000",
                 "prefetch:srv:/c/acme-p/export:/m1,/m2", "prefetch:srv:/c/acme-p/export:/m1,/m2"}),
       255, "*error: unknown argument --username\n"},
      {"prefetch operand alone", JsonArgs({"n", "prefetch:srv:/c/acme-p/export:/m1", "dirlist:/x"}), 1,
       "Incorrect Source prefetch:srv:/c/acme-p/export:/m1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon d(dir);
    ASSERT_TRUE(testsupport::CanConnect(9092)) << d.Out();
    auto h = Post("/Init", c.body);
    EXPECT_EQ(h.code, 0) << "no reply";
    EXPECT_EQ(d.Wait(), c.status);
    auto out = d.Out();
    if (c.out[0] == '*') {
      EXPECT_EQ(out.rfind("Usage: zylsnap [", 0), 0u) << out;
      EXPECT_NE(out.find(c.out.substr(1)), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, c.out);
    }
  }
  fs::remove_all(dir);
}

// An "/Init" that ends the daemon comes after a copy was listed but before
// it was closed: what that copy queued is stored before the daemon ends.
TEST(Daemon, EndingInitFinishesTheQueuedCopy) {
  std::string dir = testsupport::MakeTempDir("zylsnap-d-");
  FakeApi api;
  std::vector<zylrpc::ZylMetaInfo> recs;
  for (int i = 0; i < 3; ++i) {
    recs.push_back(Rec("f" + std::to_string(i) + ".stat", 0644, 1, 1));
    api.files[kRoot + "/data/a/f" + std::to_string(i)] = "c";
  }
  api.SetMeta(kRoot + "/meta/a", recs);
  api.delay = std::chrono::milliseconds(300);  // each request: the copy is still storing when the listing ends
  Daemon d(dir);
  ASSERT_TRUE(testsupport::CanConnect(9092)) << d.Out();
  auto init = Post("/Init", JsonArgs({"name", "-w", "1", "-f", "log", "--url", "127.0.0.1", "--port", api.port(),
                                      "--pair", "the-pair", "-q", "download:" + kRoot + ":/a",
                                      "download:" + dir + "/out:/a"}));
  ASSERT_EQ(init.code, 200) << d.Out();
  ASSERT_EQ(Post("/Run", "").code, 200) << d.Out();
  EXPECT_EQ(Post("/Init", JsonArgs({"name", "--bogus"})).code, 0) << "no reply";
  EXPECT_EQ(d.Wait(), 255);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::ifstream(dir + "/out/f" + std::to_string(i)).good()) << i << d.Out();
  fs::remove_all(dir);
}

TEST(Daemon, PortInUse) {
  std::string dir = testsupport::MakeTempDir("zylsnap-d-");
  Daemon first(dir + "/");
  ASSERT_TRUE(testsupport::CanConnect(9092));
  subproc::Options o;
  o.argv = {ZYLSNAP_BIN, "x", "-D"};
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto r = subproc::Run(o);
  EXPECT_EQ(r.status.code, 0);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("^[0-9/]+ [0-9:]+ Fatal error starting http server: .*in use")))
      << r.err;
  EXPECT_TRUE(Post("/Run", "").code == 409) << "the first daemon still serves";
  fs::remove_all(dir);
}
