// Helpers of the client tests: an in-process client running its loop on a
// thread, and the log lines of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/client/command/command.h"
#include "pkg/clib/client.h"
#include "pkg/util/zlog/log.h"
#include "tests/support/fds.h"
#include "tests/support/loglines.h"
#include "tests/support/wait.h"

namespace clienttest {

using testsupport::WaitFor;

// Collects every log line while it lives.
using LogLines = testsupport::LogLines;

// A client whose loop runs on a thread; an end of the process is recorded
// instead (and ends the loop).
class LoopClient {
 public:
  LoopClient(std::shared_ptr<command::ServerConfig> conf, clib::Options opts = {}) {
    opts.exit = [this](int code) { exitCode = code; };
    client = clib::Client::New(std::move(conf), std::move(opts));
  }
  void Start() {
    th_ = std::thread([c = client] { c->RunLoop(); });
  }
  ~LoopClient() {
    if (th_.joinable()) {
      client->Interrupt();
      th_.join();
    }
  }
  // Interrupts and waits for the loop's end.
  void Stop() {
    client->Interrupt();
    if (th_.joinable()) th_.join();
  }
  void Join() {
    if (th_.joinable()) th_.join();
  }
  std::shared_ptr<clib::Client> client;
  std::atomic<int> exitCode{-1};

 private:
  std::thread th_;
};

using testsupport::OpenFds;
using testsupport::Threads;

}  // namespace clienttest
