#include "pkg/httpx/router.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "pkg/httpx/fileserve.h"

using httpx::NewRequest;
using httpx::Recorder;
using httpx::Request;
using httpx::ResponseWriter;

namespace {

httpx::Handler Say(std::string text) {
  return [text](ResponseWriter& w, Request& r) {
    std::string out = text;
    for (const auto& [k, v] : r.vars) out += " " + k + "=" + v;
    (void)w.Write(out);
  };
}

struct Answer {
  int code;
  std::string body;
  std::string location;
};

Answer Do(const httpx::Router& rt, std::string method, std::string target) {
  Recorder w;
  Request r = NewRequest(std::move(method), std::move(target));
  rt.ServeHTTP(w, r);
  return {w.code(), w.body(), w.headers().Get("Location")};
}

}  // namespace

TEST(Router, MatchingTable) {
  auto root = httpx::Router::New();
  root->Handle("/", Say("home"));
  root->Path("/get").Methods({"GET"}).Handler(Say("get"));
  root->Path("/post").Methods({"POST", "PUT"}).Handler(Say("post"));
  root->Path("/item/{id}").Methods({"GET"}).Handler(Say("item"));
  root->Path("/num/{n:[0-9]+}/x").Handler(Say("num"));
  root->Path("/debug/Get_file").Queries({{"pair", "{pair}"}, {"filename", "{filename}"}}).Handler(Say("getfile"));
  root->Path("/lit").Queries({{"mode", "fast"}}).Handler(Say("lit"));
  root->PathPrefix("/static/").Handler(Say("static"));
  auto api = root->PathPrefix("/api/v1").Subrouter();
  api->Path("/run").Methods({"POST"}).Handler(Say("run"));
  auto proj = api->PathPrefix("/project").Subrouter();
  proj->Path("/projectCloud").Methods({"GET"}).Handler(Say("cloud"));

  struct Case {
    const char* method;
    const char* target;
    int code;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "home"},
      {"POST", "/", 200, "home"},
      {"GET", "/get", 200, "get"},
      {"POST", "/get", 405, ""},
      {"get", "/get", 405, ""},
      {"GET", "/get/", 404, "404 page not found\n"},
      {"PUT", "/post", 200, "post"},
      {"GET", "/post", 405, ""},
      {"GET", "/item/42", 200, "item id=42"},
      {"GET", "/item/a%20b", 200, "item id=a b"},
      {"GET", "/item/", 404, "404 page not found\n"},
      {"GET", "/item/1/2", 404, "404 page not found\n"},
      {"GET", "/num/12/x", 200, "num n=12"},
      {"GET", "/num/1a/x", 404, "404 page not found\n"},
      {"GET", "/debug/Get_file?pair=p&filename=%2Fa+b", 200, "getfile filename=/a b pair=p"},
      {"GET", "/debug/Get_file?pair=&filename=x", 200, "getfile filename=x pair="},
      {"GET", "/debug/Get_file?pair=p", 404, "404 page not found\n"},
      {"GET", "/lit?mode=fast", 200, "lit"},
      {"GET", "/lit?mode=slow", 404, "404 page not found\n"},
      {"GET", "/static/a/b.css", 200, "static"},
      {"GET", "/static", 404, "404 page not found\n"},
      {"POST", "/api/v1/run", 200, "run"},
      {"GET", "/api/v1/run", 405, ""},
      {"GET", "/api/v1/project/projectCloud", 200, "cloud"},
      {"POST", "/api/v1/project/projectCloud", 405, ""},
      {"GET", "/api/v1/projectCloud", 404, "404 page not found\n"},
      {"GET", "/nothing", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto a = Do(*root, c.method, c.target);
    EXPECT_EQ(a.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
}

TEST(Router, CleanPathRedirects) {
  auto root = httpx::Router::New();
  root->Handle("/a/b", Say("ab"));
  struct Case {
    const char* target;
    int code;
    const char* location;
  } cases[] = {
      {"/a/b", 200, ""},
      {"/a//b", 301, "/a/b"},
      {"/a/./b?x=1", 301, "/a/b?x=1"},
      {"/a/c/../b", 301, "/a/b"},
      {"/../a/b", 301, "/a/b"},
  };
  for (const auto& c : cases) {
    auto a = Do(*root, "GET", c.target);
    EXPECT_EQ(a.code, c.code) << c.target;
    EXPECT_EQ(a.location, c.location) << c.target;
  }
  EXPECT_EQ(httpx::CleanPath("/x/y/"), "/x/y/");
  EXPECT_EQ(httpx::CleanPath(""), "/");
  EXPECT_EQ(httpx::CleanPath("/.."), "/");
}

// A separate tree served behind a chain on the root (as the API sub-trees
// are): the chain runs before any match of the tree, the tree answers 404
// and 405 for what it lacks.
TEST(Router, SubtreeBehindChainAndMiddlewareOrder) {
  std::vector<std::string> trace;
  auto step = [&trace](std::string name, bool pass) -> httpx::Middleware {
    return [&trace, name, pass](httpx::Handler next) -> httpx::Handler {
      return [&trace, name, pass, next](ResponseWriter& w, Request& r) {
        trace.push_back(name);
        if (!pass) {
          httpx::Error(w, "Unauthorized", 401);
          return;
        }
        r.context["user"] = std::string("alice");
        next(w, r);
      };
    };
  };
  auto separate = httpx::Router::New();
  auto apiRoot = separate->PathPrefix("/api/v1").Subrouter();
  auto project = apiRoot->PathPrefix("/project").Subrouter();
  project->Use(step("inner", true));
  project->Path("/projectCloud").Methods({"GET"}).Handler([](ResponseWriter& w, Request& r) {
    (void)w.Write("cloud for " + std::any_cast<std::string>(r.context.at("user")));
  });
  auto users = apiRoot->PathPrefix("/users").Subrouter();

  auto root = httpx::Router::New();
  root->PathPrefix("/api/v1/project").Handler(httpx::Chain({step("a", true), step("b", true)}, project->AsHandler()));
  root->PathPrefix("/api/v1/users").Handler(httpx::Chain({step("deny", false)}, users->AsHandler()));

  struct Case {
    const char* method;
    const char* target;
    int code;
    std::string body;
    std::vector<std::string> trace;
  } cases[] = {
      {"GET", "/api/v1/project/projectCloud", 200, "cloud for alice", {"a", "b", "inner"}},
      {"POST", "/api/v1/project/projectCloud", 405, "", {"a", "b"}},
      {"GET", "/api/v1/projectX", 404, "404 page not found\n", {"a", "b"}},
      {"GET", "/api/v1/users/me", 401, "Unauthorized\n", {"deny"}},
      {"GET", "/api/v1/teams/x", 404, "404 page not found\n", {}},
  };
  for (const auto& c : cases) {
    trace.clear();
    auto a = Do(*root, c.method, c.target);
    EXPECT_EQ(a.code, c.code) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_EQ(trace, c.trace) << c.target;
  }
}

TEST(Router, BodyLimitsByRoute) {
  auto root = httpx::Router::New();
  root->Path("/small").Handler(Say("s")).MaxBody(10);
  root->Path("/default").Handler(Say("d"));
  auto sub = root->PathPrefix("/up").MaxBody(1000).Subrouter();
  sub->Path("/file").Handler(Say("f"));
  sub->Path("/tiny").Handler(Say("t")).MaxBody(1);
  EXPECT_EQ(root->BodyLimit(NewRequest("POST", "/small")), 10u);
  EXPECT_EQ(root->BodyLimit(NewRequest("POST", "/default")), std::nullopt);
  EXPECT_EQ(root->BodyLimit(NewRequest("POST", "/up/file")), 1000u);
  EXPECT_EQ(root->BodyLimit(NewRequest("POST", "/up/tiny")), 1u);
  EXPECT_EQ(root->BodyLimit(NewRequest("POST", "/nope")), std::nullopt);
}

TEST(HttpHelpers, QueryAndEscapes) {
  auto q = httpx::ParseQuery("a=1&b=x+y&c=%2F&bad=%zz&d&e=&a=2&x;y=1");
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "x y"}, {"c", "/"},
                                                           {"d", ""},  {"e", ""},    {"a", "2"}};
  EXPECT_EQ(q, want);
  EXPECT_EQ(httpx::QueryEscape("a b&c/é"), "a+b%26c%2F%C3%A9");
  EXPECT_EQ(httpx::PathEscape("/a b/c?"), "/a%20b/c%3F");
  EXPECT_FALSE(httpx::Unescape("%4", false));
  EXPECT_EQ(httpx::Unescape("%41+", false).value(), "A+");
  EXPECT_EQ(httpx::HttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpx::ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT").value(), 784111777);
  EXPECT_EQ(httpx::ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT").value(), 784111777);
  EXPECT_EQ(httpx::ParseHttpDate("Sun Nov  6 08:49:37 1994").value(), 784111777);
  EXPECT_FALSE(httpx::ParseHttpDate("yesterday"));
  httpx::Headers h;
  h.Add("X-A", "1\r\nInjected: yes");
  EXPECT_EQ(h.Get("x-a"), "1  Injected: yes");
}

TEST(FileServe, ConditionalAndRangeRequests) {
  char tmpl[] = "/tmp/httpx_fileXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, file = dir + "/home.html";
  std::ofstream(file) << "0123456789";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  std::string lastMod = httpx::HttpDate(st.st_mtim.tv_sec);
  std::string older = httpx::HttpDate(st.st_mtim.tv_sec - 100);

  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> hdr;
    int code;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {"whole", "GET", {}, 200, "0123456789", ""},
      {"head", "HEAD", {}, 200, "", ""},
      {"range", "GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"open range", "GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", "GET", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {"end past size", "GET", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"several ranges: whole file", "GET", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {"unsatisfiable", "GET", {{"Range", "bytes=20-30"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"malformed", "GET", {{"Range", "bytes=x-y"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"not modified", "GET", {{"If-Modified-Since", lastMod}}, 304, "", ""},
      {"modified since", "GET", {{"If-Modified-Since", older}}, 200, "0123456789", ""},
      {"precondition", "GET", {{"If-Unmodified-Since", older}}, 412, "", ""},
      {"if-range matches", "GET", {{"Range", "bytes=0-0"}, {"If-Range", lastMod}}, 206, "0", "bytes 0-0/10"},
      {"if-range stale", "GET", {{"Range", "bytes=0-0"}, {"If-Range", older}}, 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    Recorder w;
    Request r = NewRequest(c.method, "/");
    for (const auto& [k, v] : c.hdr) r.header.Add(k, v);
    httpx::ServeFile(w, r, file);
    EXPECT_EQ(w.code(), c.code) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    EXPECT_EQ(w.headers().Get("Content-Range"), c.contentRange) << c.name;
    if (c.code == 200) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8") << c.name;
      EXPECT_EQ(w.headers().Get("Content-Length"), "10") << c.name;
    }
  }
  {
    // An empty file has no byte to give a range from.
    std::string empty = dir + "/empty.html";
    std::ofstream{empty};
    Recorder we;
    Request re = NewRequest("GET", "/");
    re.header.Add("Range", "bytes=-5");
    httpx::ServeFile(we, re, empty);
    EXPECT_EQ(we.code(), 416);
    EXPECT_EQ(we.headers().Get("Content-Range"), "bytes */0");
    ::unlink(empty.c_str());
  }
  Recorder w;
  Request r = NewRequest("GET", "/");
  httpx::ServeFile(w, r, dir + "/missing.html");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  Recorder wd;
  httpx::ServeFile(wd, r, dir);
  EXPECT_EQ(wd.code(), 404) << "a directory is not served";
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}
