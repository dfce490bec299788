// Shared pieces of the file-service tests: temp dirs, a collector standing
// in for the endpoint's reply state, and request builders.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/zylrpc/records.h"
#include "app/zylrpc/service.h"
#include "pkg/birpc/registry.h"
#include "pkg/util/zjson/json.h"
#include "tests/support/fds.h"
#include "tests/support/files.h"

namespace fopstest {

namespace fs = std::filesystem;

using testsupport::TempDir;

using testsupport::ReadFile;
using testsupport::WriteFile;

// Collects the parts of a streamed method called directly.
struct Collect : birpc::Responder {
  std::vector<zylrpc::Outgoing> parts;
  std::optional<zylrpc::Outgoing> final;
  bool PartialRaw(std::string json) override {
    zylrpc::Outgoing o;
    EXPECT_FALSE(zjson::Unmarshal(json, o));
    parts.push_back(std::move(o));
    return true;
  }
  void FinalRaw(std::string json) override {
    zylrpc::Outgoing o;
    EXPECT_FALSE(zjson::Unmarshal(json, o));
    final = std::move(o);
  }
  void ClosePartial() override {}
  birpc::Endpoint& Ep() override { std::abort(); }
};

inline zylrpc::Incoming Req(std::string message, std::string data0 = {}, std::int64_t next = 0,
                            std::string passthrough = {}) {
  zylrpc::Incoming in;
  in.Message = std::move(message);
  in.Passthrough = std::move(passthrough);
  in.Data = std::array<zjson::Bytes, 2>{zjson::Bytes(std::move(data0)), zjson::Bytes()};
  in.Next = next;
  return in;
}

using testsupport::OpenFds;

// Writes an executable shell script (a stand-in for a system program).
inline void WriteScript(const std::string& p, const std::string& body) {
  WriteFile(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

// A registry with the file service of one side (on-prem or cloud), as the
// programs register it.
inline std::shared_ptr<birpc::Registry> ServiceRegistry(bool onprem) {
  auto r = birpc::NewRegistry();
  if (onprem) zylrpc::Register(*r, std::make_shared<zylrpc::OnpremRpc>());
  else zylrpc::Register(*r, std::make_shared<zylrpc::OffpremRpc>());
  return r;
}

// Runs body(fd) in a forked child; what the child wrote to fd (a pipe) and
// its wait status. The child ends with status 0 when body returns.
struct ChildRun {
  std::string out;
  int status = 0;
};
inline ChildRun RunInChild(const std::function<void(int fd)>& body) {
  ChildRun r;
  int pfd[2];
  if (::pipe(pfd) != 0) {
    ADD_FAILURE() << "pipe failed";
    return r;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pfd[0]);
    body(pfd[1]);
    ::_exit(0);
  }
  ::close(pfd[1]);
  char buf[256];
  ssize_t n;
  while ((n = ::read(pfd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(pfd[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

}  // namespace fopstest
