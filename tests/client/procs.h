// The real programs for the end-to-end client tests: zyld in its data role
// with a test CA, and zylc, each a child process whose output goes to a file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "tests/support/net.h"
#include "tests/support/tls.h"

namespace clienttest {

class Child {
 public:
  // Starts argv in dir with env, standard output and error to logFile.
  Child(std::vector<std::string> argv, const std::string& dir, std::vector<std::string> env, std::string logFile)
      : log_(std::move(logFile)) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  pid_t pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Waits for the end (bounded by the caller's test time-out); the exit
  // status, or 128 + signal.
  int Wait() {
    if (ended_) return status_;
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    ended_ = true;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
  }
  bool Running() {
    if (ended_) return false;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
      ended_ = true;
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      return false;
    }
    return true;
  }
  std::string Log() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  int Count(const std::string& text) const {
    std::string l = Log();
    int n = 0;
    for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
    return n;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string log_;
};

using testsupport::CanConnect;
using testsupport::FreePort;

// A test CA and a certificate for 127.0.0.1 made in dir; the certificate and
// its key also under dir/certs/, where zyld's --certdir looks.
inline testsupport::TestPki MakeHubPki(const std::string& dir) {
  auto pki = testsupport::MakeTestPki(dir);
  std::filesystem::create_directories(dir + "/certs");
  std::filesystem::copy_file(pki.certFile, dir + "/certs/new.crt");
  std::filesystem::copy_file(pki.keyFile, dir + "/certs/new.key");
  return pki;
}

// zylc's working directory dir/zylc with a configuration that trusts caFile.
inline void MakeZylcDir(const std::string& dir, const std::string& caFile) {
  std::filesystem::create_directories(dir + "/zylc");
  std::ofstream(dir + "/zylc/.zylc.toml", std::ios::trunc) << "[Server]\ncertificate = \"" << caFile << "\"\n";
}

// zyld (the binary at zyld) in its data role on 127.0.0.1:port for the
// pairing "the-pair", in dir with the certificates of MakeHubPki; its output
// goes to dir/zyld.log.
inline std::unique_ptr<Child> StartHub(const std::string& zyld, const std::string& dir, int port,
                                       std::vector<std::string> env) {
  return std::make_unique<Child>(std::vector<std::string>{zyld, "--data", "--url", "127.0.0.1", "--port",
                                                          std::to_string(port), "--pair", "the-pair", "--certdir",
                                                          dir + "/certs/"},
                                 dir, std::move(env), dir + "/zyld.log");
}

}  // namespace clienttest

#include <atomic>
#include <mutex>
#include <set>

namespace clienttest {

// A TCP forwarder on 127.0.0.1 for one client's connections: while it is
// shut, it drops what it carries and refuses new connections, as a network
// outage between that client and the server would.
class Gate {
 public:
  explicit Gate(int target) : target_(target) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~Gate() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    Shut();
    for (auto& t : pumps_) t.join();
    ::close(lfd_);
  }
  int port() const { return port_; }
  void Shut() {
    std::lock_guard lk(mu_);
    open_ = false;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
  }

 private:
  void accept() {
    while (!stop_) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(target_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (!open_ || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(s);
        continue;
      }
      fds_.insert(c);
      fds_.insert(s);
      pumps_.emplace_back([this, c, s] { pump(c, s); });
      pumps_.emplace_back([this, c, s] { pump(s, c); });
    }
  }
  void pump(int from, int to) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        // MSG_NOSIGNAL: the far end may already be shut.
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) goto out;
        off += w;
      }
    }
  out:
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  int target_, lfd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  bool open_ = true;
  std::set<int> fds_;  // closed when the gate goes
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace clienttest
