#include "app/api/api.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using httpx::Recorder;

namespace {

struct Answer {
  int code;
  std::string body;
};

Answer Do(api::App& app, const char* method, const char* target, bool token = false) {
  Recorder w;
  auto r = httpx::NewRequest(method, target);
  if (token) r.header.Set("Authorization", "Bearer good");
  app.Routes.Root->ServeHTTP(w, r);
  return {w.code(), w.body()};
}

// Stand-ins for the route sets and checks that other packages provide.
api::ApiMounts FakeMounts() {
  api::ApiMounts m;
  m.projectRoutes = [](httpx::Router& project, api::App&, const api::ApiSettings&) {
    project.Path("/projectCloud").Methods({"GET"}).Handler([](httpx::ResponseWriter& w, httpx::Request&) {
      api::respondJSON(w, 200, std::map<std::string, int>{{"b", 2}, {"a", 1}});
    });
  };
  m.jobRunRoutes = [](httpx::Router& jobs, api::App&, const api::ApiSettings&) {
    jobs.Path("/run").Methods({"POST"}).Handler([](httpx::ResponseWriter& w, httpx::Request&) { (void)w.Write("ran"); });
  };
  m.authChecks = [] {
    httpx::Middleware token = [](httpx::Handler next) -> httpx::Handler {
      return [next](httpx::ResponseWriter& w, httpx::Request& r) {
        if (r.header.Get("Authorization") != "Bearer good") return httpx::Error(w, "no token", 401);
        next(w, r);
      };
    };
    return std::vector<httpx::Middleware>{token};
  };
  return m;
}

}  // namespace

TEST(Api, RouteTreeByRoleAndMode) {
  struct Case {
    const char* name;
    bool control, workload, vpn;
    const char* method;
    const char* target;
    bool token;
    int code;
    std::string body;
  } cases[] = {
      {"control+vpn: no checks", true, false, true, "GET", "/api/v1/project/projectCloud", false, 200, R"({"a":1,"b":2})"},
      {"control+vpn: wrong method", true, false, true, "POST", "/api/v1/project/projectCloud", false, 405, ""},
      {"control+vpn: users tree has no routes", true, false, true, "GET", "/api/v1/users/x", false, 404,
       "404 page not found\n"},
      {"control: token first", true, false, false, "GET", "/api/v1/project/projectCloud", false, 401, "no token\n"},
      {"control: with token", true, false, false, "GET", "/api/v1/project/projectCloud", true, 200, R"({"a":1,"b":2})"},
      {"control: unknown below prefix needs token", true, false, false, "GET", "/api/v1/projectNope", false, 401,
       "no token\n"},
      {"control: unknown below prefix with token", true, false, false, "GET", "/api/v1/projectNope", true, 404,
       "404 page not found\n"},
      {"teams never mounted", true, false, false, "GET", "/api/v1/teams/x", false, 404, "404 page not found\n"},
      {"enterprise never mounted", true, false, true, "GET", "/api/v1/enterprise", false, 404, "404 page not found\n"},
      {"workload without vpn: no run route", false, true, false, "POST", "/api/v1/jobs/run", true, 404,
       "404 page not found\n"},
      {"workload without vpn: token first", false, true, false, "POST", "/api/v1/jobs/run", false, 401, "no token\n"},
      {"workload+vpn: run", false, true, true, "POST", "/api/v1/jobs/run", false, 200, "ran"},
      {"workload only: no project tree", false, true, true, "GET", "/api/v1/project/projectCloud", false, 404,
       "404 page not found\n"},
      {"home: POST", true, false, false, "POST", "/", false, 405, "Method not allowed\n"},
      {"home: trailing path", true, false, false, "GET", "/x", false, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto app = api::NewApp();
    api::InitApi(*app, {.control = c.control, .workload = c.workload, .vpn = c.vpn}, FakeMounts());
    auto a = Do(*app, c.method, c.target, c.token);
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
}

TEST(Api, WithoutChecksNothingBelowCheckedPrefixesIsServed) {
  auto app = api::NewApp();
  auto m = FakeMounts();
  m.authChecks = nullptr;
  api::InitApi(*app, {.control = true}, m);
  auto a = Do(*app, "GET", "/api/v1/project/projectCloud", true);
  EXPECT_EQ(a.code, 401);
}

TEST(Api, RespondForms) {
  Recorder w;
  api::respondError(w, 403, "forbidded access");
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(w.body(), R"({"error":"forbidded access"})");
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  Recorder w2;
  api::respondError(w2, 400, "<b>");
  EXPECT_EQ(w2.body(), R"({"error":"\u003cb\u003e"})");
}

TEST(Api, ServeHomeReadsHomeHtmlAtEachRequest) {
  auto dir = std::filesystem::temp_directory_path() / ("api_home_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto app = api::NewApp();
  api::InitApi(*app, {.workload = true});
  EXPECT_EQ(Do(*app, "GET", "/").code, 404);
  std::ofstream("home.html") << "<html>hi</html>";
  auto a = Do(*app, "GET", "/");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "<html>hi</html>");
  EXPECT_EQ(Do(*app, "HEAD", "/").code, 405);
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
}
