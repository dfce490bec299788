// The `client` command on its own, for tests that signal a running client.
// ZYLTUNNEL_TEST_TOKEN, when set, is the sign-on token (no credentials store).
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/zyltunnel/client/command.h"

int main(int argc, char** argv) {
  if (const char* t = std::getenv("ZYLTUNNEL_TEST_TOKEN"))
    client::SetDefaultTokenSource([tok = std::string(t)]() -> zerr::Result<std::string> { return tok; });
  return client::RunClientCommand(std::vector<std::string>(argv + 1, argv + argc));
}
