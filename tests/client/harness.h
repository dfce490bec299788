// Helpers of the client tests: an in-process client running its loop on a
// thread, and the log lines of the process.
#pragma once

#include <dirent.h>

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
#include "tests/support/loglines.h"

namespace clienttest {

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

// Polls cond until true or the bound; returns the last value.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Entries of a folder under /proc/<pid> ("self" or a pid).
inline int ProcEntries(const std::string& pid, const char* what) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + pid + "/" + what).c_str())) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n - 2;
}
// Open descriptors of a process.
inline int OpenFds(const std::string& pid = "self") { return ProcEntries(pid, "fd"); }
// Threads of a process.
inline int Threads(const std::string& pid = "self") { return ProcEntries(pid, "task"); }

}  // namespace clienttest
