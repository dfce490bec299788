// Where the web form finds the deployment's files, in both modes, and the
// login page served from the client-flow layout.
#include "cmd/server/commands/webform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace {
namespace fs = std::filesystem;

TEST(WebFormPaths, ByMode) {
  struct Case {
    std::string root;
    bool clientflow;
    commands::WebFormPaths want;
  } cases[] = {
      {"/opt/z/", false,
       {"/opt/z/bin/client/templates/login.html", "/opt/z/bin/zylhelper", "/opt/z/bin/client/vnc/vncserver",
        "/opt/z/track_projects.sh", "/opt/z/manual_destroy.sh"}},
      {"/opt/z", true,
       {"/opt/z/templates/login.html", "/opt/z/zylhelper", "/opt/z/vnc/vncserver", "/opt/z/track_projects.sh",
        "/opt/z/manual_destroy.sh"}},
      {"./", false,
       {"bin/client/templates/login.html", "bin/zylhelper", "bin/client/vnc/vncserver", "track_projects.sh",
        "manual_destroy.sh"}},
      {"/a/./b/../c", true,
       {"/a/c/templates/login.html", "/a/c/zylhelper", "/a/c/vnc/vncserver", "/a/c/track_projects.sh",
        "/a/c/manual_destroy.sh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + (c.clientflow ? " client flow" : ""));
    commands::ServerConfig cfg;
    cfg.Infra.Root = c.root;
    cfg.Client.Clientflow = c.clientflow;
    auto p = commands::FormPaths(cfg);
    EXPECT_EQ(p.templateFile, c.want.templateFile);
    EXPECT_EQ(p.zylhelper, c.want.zylhelper);
    EXPECT_EQ(p.vncserver, c.want.vncserver);
    EXPECT_EQ(p.trackProjects, c.want.trackProjects);
    EXPECT_EQ(p.manualDestroy, c.want.manualDestroy);
  }
}

TEST(WebFormPaths, ClientFlowPage) {
  std::string root = (fs::temp_directory_path() / ("zylwebform_" + std::to_string(::getpid()))).string();
  fs::create_directories(root + "/templates");
  std::ofstream(root + "/templates/login.html") << "{{range $k, $v := .ServerMap}}{{$k}}={{$v}} {{end}}";
  commands::ServerConfig cfg;
  cfg.Infra.Root = root;
  cfg.Client.Clientflow = true;
  cfg.Server.ServerMap = {{"b", "2:2"}, {"a", "<1>"}};
  httpx::Recorder w;
  auto r = httpx::NewRequest("GET", "/");
  commands::loginFormHandler(cfg, w, r);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "a=&lt;1&gt; b=2:2 ");
  fs::remove_all(root);
}

// With a data root relative to the server's directory (the default "./"),
// the action still runs the deployment's wrapper, not one found relative to
// /tmp, where the action runs and anyone may plant files.
TEST(WebFormPaths, RelativeRootRunsTheDeploymentsWrapper) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/sudo")) GTEST_SKIP() << "needs root and sudo";
  std::string root = (fs::temp_directory_path() / ("zylwebformrel_" + std::to_string(::getpid()))).string();
  fs::create_directories(root + "/vnc");
  auto script = [](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  };
  script(root + "/zylhelper", "#!/bin/sh\ncat >/dev/null\n");
  script(root + "/vnc/vncserver", "#!/bin/sh\necho deployment wrapper \"$@\"\n");
  std::error_code ec;
  fs::path was = fs::current_path();
  fs::current_path(root);
  commands::ServerConfig cfg;
  cfg.Infra.Root = "./";
  cfg.Client.Clientflow = true;
  httpx::Recorder w;
  auto r = httpx::NewRequest("POST", "/vnc", "username=root&password=x&main_option=VNC&vnc_option=VNCLIST");
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  commands::vncSubmitHandler(cfg, w, r);
  fs::current_path(was, ec);
  EXPECT_EQ(w.body(), "deployment wrapper -l\n");
  fs::remove_all(root, ec);
}

}  // namespace
