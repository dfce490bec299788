// zylhelper: checks a user's password through PAM. The server's web login
// form runs it through sudo as
//   zylhelper --mode authcheck --username <user>
// and writes the password and a line end to its standard input; the exit
// status is the answer: 0 accepted, 1 refused by PAM, 2 bad arguments,
// 3 no password line.
#include <sys/prctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "pkg/util/helper/passcheck.h"

int main(int argc, char** argv) {
  // Keep the password out of core dumps and away from ptrace by other users.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

  std::string mode = "authcheck";
  std::string username;
  std::vector<std::string> rest;  // arguments that are no flags are ignored
  CLI::App app{"Checks a user's password (read from standard input) through PAM.", "zylhelper"};
  app.add_option("--mode", mode, "Mode to run (e.g., authcheck)")->capture_default_str();
  app.add_option("-u,--username", username, "Username to authenticate");
  app.add_option("args", rest)->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s\n%s", e.what(), app.help().c_str());
    return 2;
  }

  if (mode != "authcheck") {
    std::fprintf(stderr, "err: unsupported mode: %s\n", mode.c_str());
    return 2;
  }
  if (username.empty()) {
    std::fputs("err: --username is required\n", stderr);
    return 2;
  }

  auto password = helper::ReadPasswordLine(STDIN_FILENO);
  if (!password) {
    std::fputs("failed to read password from stdin\n", stderr);
    return 3;
  }
  const std::string user(helper::TrimSpace(username));

  zerr::Error err = helper::PamAuthenticate("login", user, *password);
  *password = helper::Secret{};  // wipes the password now rather than at exit
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  std::fputs("Auth success\n", stdout);
  return 0;
}
