#include "tests/zylfs/ganesha.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/net.h"
#include "tests/support/sanitizer.h"

namespace zylfstest {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDaemon = "/usr/bin/ganesha.nfsd";
constexpr const char* kVfsModule = "/usr/lib/x86_64-linux-gnu/ganesha/libfsalvfs.so";

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

bool Exited(pid_t pid, Clock::duration within) {
  auto end = Clock::now() + within;
  for (;;) {
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || r < 0) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string GaneshaUnavailable() {
  // The stock daemon is not built with the sanitizer runtime, so a sanitizer
  // build of the module cannot be loaded into it.
  if (testsupport::kSanitized)
    return "a sanitizer build of the module cannot be loaded into the stock NFS daemon; the normal build runs this";
  if (geteuid() != 0) return "the NFS daemon needs root";
  if (access(kDaemon, X_OK) != 0) return "ganesha.nfsd is not installed";
  if (access(kVfsModule, R_OK) != 0) return "the NFS daemon's VFS module is not installed";
  if (std::string(ZYLFS_MODULE).empty() || access(ZYLFS_MODULE, R_OK) != 0) {
    return "libfsalzylfs.so was not built (NFS-Ganesha headers missing)";
  }
  if (access("/usr/bin/nfs-ls", X_OK) != 0 || access("/usr/bin/nfs-cat", X_OK) != 0) {
    return "the libnfs tools are not installed";
  }
  return {};
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// fork + exec with the output in logFile, the environment the parent's plus
// `env`; -1 when fork fails.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
            const std::string& logFile) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDONLY);
  int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  dup2(null, 0);
  dup2(log, 1);
  dup2(log, 2);
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
  for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

void Terminate(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!Exited(pid, std::chrono::seconds(10))) {
    kill(pid, SIGKILL);
    Exited(pid, std::chrono::seconds(10));
  }
  pid = -1;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
             const std::string& logFile)
    : log_(logFile) {
  pid_ = Spawn(argv, env, cwd, logFile);
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int st;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::Stop() { Terminate(pid_); }

std::string Child::Log() const { return ReadAll(log_); }

Ganesha::Ganesha(std::string exports, std::vector<std::string> env)
    : exports_(std::move(exports)), env_(std::move(env)) {
  char tmpl[] = "/tmp/zylfs-ganesha-XXXXXX";
  dir_ = mkdtemp(tmpl);
}

Ganesha::~Ganesha() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Ganesha::Start() {
  fs::create_directories(dir_ + "/plugins");
  fs::create_directories(dir_ + "/recovery");
  std::error_code ec;
  fs::create_symlink(kVfsModule, dir_ + "/plugins/libfsalvfs.so", ec);
  fs::create_symlink(ZYLFS_MODULE, dir_ + "/plugins/libfsalzylfs.so", ec);
  port_ = testsupport::FreePort();
  if (nfs3_) mntPort_ = testsupport::FreePort();
  {
    std::ofstream conf(dir_ + "/ganesha.conf");
    conf << "NFS_CORE_PARAM { Protocols = " << (nfs3_ ? "3, 4" : "4") << "; NFS_Port = " << port_;
    if (nfs3_) conf << "; MNT_Port = " << mntPort_;
    conf << "; Bind_addr = 127.0.0.1; Enable_NLM = false; Enable_RQUOTA = false;"
         << " Plugins_Dir = \"" << dir_ << "/plugins\"; }\n"
         << "NFSV4 { Graceless = true; RecoveryRoot = \"" << dir_ << "/recovery\"; }\n"
         << "NFS_KRB5 { Active_krb5 = false; }\n"
         // Listings and attributes reach the module on every request.
         << "MDCACHE { Dir_Chunk = 0; }\n"
         << ReplaceAll(exports_, "@DIR@", dir_) << "\n";
  }
  std::string conf = dir_ + "/ganesha.conf", log = dir_ + "/ganesha.log", pidf = dir_ + "/ganesha.pid";
  pid_ = Spawn({kDaemon, "-F", "-f", conf, "-L", log, "-p", pidf}, env_, dir_, dir_ + "/stderr.log");
  if (pid_ < 0) return "fork failed";
  auto end = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < end) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return "ganesha.nfsd ended at start; its log:\n" + Log();
    }
    if (testsupport::CanConnect(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "ganesha.nfsd did not listen within 15 s; its log:\n" + Log();
}

void Ganesha::Stop() { Terminate(pid_); }

void Ganesha::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Exited(pid_, std::chrono::seconds(10));
  pid_ = -1;
}

std::string Ganesha::Log() const { return ReadAll(dir_ + "/ganesha.log") + ReadAll(dir_ + "/stderr.log"); }

std::string Ganesha::Url(const std::string& path) const {
  return "nfs://127.0.0.1" + path + "?version=4&nfsport=" + std::to_string(port_);
}

std::string Ganesha::Url3(const std::string& exportPath) const {
  return "nfs://127.0.0.1" + exportPath + "?version=3&nfsport=" + std::to_string(port_) +
         "&mountport=" + std::to_string(mntPort_);
}

std::string RpcbindUnavailable() {
  auto r = RunArgs({"/usr/sbin/rpcinfo", "-p", "127.0.0.1"}, 10);
  if (r.status != 0) return "rpcbind does not answer on 127.0.0.1 (start it with rpcbind -w): " + r.err;
  return {};
}

RunResult RunTool(const std::string& prog, const std::string& arg, int seconds) {
  return RunArgs({prog, arg}, seconds);
}

RunResult RunArgs(const std::vector<std::string>& argv, int seconds) {
  RunResult res;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return res;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return res;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  auto end = Clock::now() + std::chrono::seconds(seconds);
  bool outOpen = true, errOpen = true, killed = false;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left)) < 0) continue;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!killed && WIFEXITED(st)) res.status = WEXITSTATUS(st);
  return res;
}

}  // namespace zylfstest
