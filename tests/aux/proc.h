// Helpers for the tool tests: run a program with arguments, environment and
// standard input and collect what it prints; throwaway directories.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/files.h"

namespace auxtest {

using Outcome = testsupport::Outcome;

// Runs bin (a path, or a name looked up in PATH) with args. env entries replace or add variables (an empty
// optional removes one). stdin_data is written to the child's standard input,
// which is then closed. cwd, when not empty, is the child's directory.
inline Outcome Exec(const std::string& bin, const std::vector<std::string>& args,
                    const std::map<std::string, std::optional<std::string>>& env = {},
                    const std::string& stdin_data = "", const std::string& cwd = "") {
  std::vector<std::string> changes;
  for (const auto& [k, v] : env) changes.push_back(v ? k + "=" + *v : k);
  std::vector<std::string> argv = {bin};
  argv.insert(argv.end(), args.begin(), args.end());
  subproc::Options o{.argv = std::move(argv), .env = testsupport::EnvWith(changes), .dir = cwd};
  if (!stdin_data.empty()) o.input = stdin_data;
  return testsupport::Run(o);
}

using testsupport::TempDir;

}  // namespace auxtest
