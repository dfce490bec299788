#include "pkg/libwsbridge/wsbridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <unordered_set>

#include "pkg/util/envstore/envstore.h"
#include "pkg/util/subproc/subproc.h"
#include "pkg/util/zlog/log.h"

namespace libwsbridge {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string trimSpace(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string upper(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return o;
}

std::string_view envName(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int pidfdSendSignal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
  (void)pidfd;
  (void)sig;
  errno = ENOSYS;
  return -1;
#endif
}

int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Splits a stream into lines of at most `max` bytes (a longer line comes
// in pieces), without their line feed or CR LF.
class Lines {
 public:
  explicit Lines(std::size_t max) : max_(max) {}
  template <class F>
  bool Feed(std::string_view data, F&& onLine) {
    for (char c : data) {
      if (c == '\n') {
        if (!buf_.empty() && buf_.back() == '\r') buf_.pop_back();
        if (!onLine(std::string_view(buf_))) return false;
        buf_.clear();
        continue;
      }
      buf_.push_back(c);
      if (buf_.size() >= max_) {
        if (!onLine(std::string_view(buf_))) return false;
        buf_.clear();
      }
    }
    return true;
  }
  template <class F>
  void Finish(F&& onLine) {
    if (!buf_.empty()) onLine(std::string_view(buf_));
    buf_.clear();
  }

 private:
  std::size_t max_;
  std::string buf_;
};

}  // namespace

// ---- environment ------------------------------------------------------------------

bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp.front() == '[') {
    auto rb = hp.find(']');
    if (rb == std::string_view::npos || rb + 1 >= hp.size() || hp[rb + 1] != ':') return false;
    host = std::string(hp.substr(1, rb - 1));
    port = std::string(hp.substr(rb + 2));
    return port.find(':') == std::string::npos;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (hp.substr(0, colon).find(':') != std::string_view::npos) return false;  // too many colons
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return true;
}

std::vector<std::string> appendEnv(std::vector<std::string> env, std::string_view key,
                                   const std::vector<std::string>& values) {
  if (values.empty()) return env;
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) joined += ", ";
    joined += trimSpace(values[i]);
  }
  env.push_back(upper(key) + "=" + joined);
  return env;
}

std::vector<std::string> lastWins(const std::vector<std::string>& env) {
  std::unordered_set<std::string_view> seen;
  std::vector<const std::string*> keep;
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (seen.insert(envName(*it)).second) keep.push_back(&*it);
  std::vector<std::string> out;
  out.reserve(keep.size());
  for (auto it = keep.rbegin(); it != keep.rend(); ++it) out.push_back(**it);
  return out;
}

bool IsSecretHeader(std::string_view name) {
  for (std::string_view s : {"Authorization", "Cookie", "Proxy-Authorization", "X-Zylvanta-Pair", "Proxy"})
    if (httpx::EqualFold(name, s)) return true;
  return false;
}

// Entries in this order: SERVER_SOFTWARE, the ParentEnv entries, REMOTE_ADDR,
// REMOTE_HOST, SERVER_NAME, SERVER_PORT, SERVER_PROTOCOL, GATEWAY_INTERFACE,
// REQUEST_METHOD, SCRIPT_NAME, PATH_INFO, PATH_TRANSLATED, QUERY_STRING,
// AUTH_TYPE, CONTENT_LENGTH, CONTENT_TYPE, REMOTE_IDENT, REMOTE_USER (empty),
// UNIQUE_ID, REMOTE_PORT, REQUEST_URI, HTTPS (TLS only), one HTTP_<NAME> per
// request header but Host and the credentials, then the settings' Env.
std::vector<std::string> createEnv(const WsbridgeHandler& h, const httpx::Request& r, LogScope& log) {
  const Config& c = h.server->Config;
  std::vector<std::string> env;
  auto add = [&](std::string_view key, std::string value) {
    env = appendEnv(std::move(env), key, {std::move(value)});
    log.Debug("env", "Std. variable: {}", env.back());
  };
  add("SERVER_SOFTWARE", c.ServerSoftware);
  for (const auto& e : c.ParentEnv) {
    env.push_back(e);
    log.Debug("env", "Parent envvar: {}", e);
  }
  std::string serverName, serverPort;
  const std::string& hostHeader = r.host;
  if (hostHeader.find(':') == std::string::npos) {
    serverName = hostHeader;
    serverPort = c.Ssl ? "443" : "80";
  } else if (!SplitHostPort(hostHeader, serverName, serverPort)) {
    log.Debug("env", "Host port detection error: {}", "address " + hostHeader + ": invalid address");
    serverName.clear();
    serverPort.clear();
  }
  add("REMOTE_ADDR", h.Remote.Addr);
  add("REMOTE_HOST", h.Remote.Host);
  add("SERVER_NAME", serverName);
  add("SERVER_PORT", serverPort);
  add("SERVER_PROTOCOL", "HTTP/" + std::to_string(r.versionMajor) + "." + std::to_string(r.versionMinor));
  add("GATEWAY_INTERFACE", "wsbridge-CGI/0.1");
  add("REQUEST_METHOD", r.method);
  add("SCRIPT_NAME", h.URL.ScriptPath);
  add("PATH_INFO", h.URL.PathInfo);
  add("PATH_TRANSLATED", r.path);
  add("QUERY_STRING", r.rawQuery);
  for (auto k : {"AUTH_TYPE", "CONTENT_LENGTH", "CONTENT_TYPE", "REMOTE_IDENT", "REMOTE_USER"}) add(k, "");
  add("UNIQUE_ID", h.Id);
  add("REMOTE_PORT", h.Remote.Port);
  add("REQUEST_URI", r.rawQuery.empty() ? r.path : r.path + "?" + r.rawQuery);
  if (c.Ssl) add("HTTPS", "on");
  // Headers grouped by name (first appearance first), values in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  for (const auto& [name, value] : r.header.All()) {
    if (httpx::EqualFold(name, "Host") || IsSecretHeader(name)) continue;
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& h2) { return httpx::EqualFold(h2.first, name); });
    if (it == headers.end()) headers.push_back({name, {value}});
    else it->second.push_back(value);
  }
  for (const auto& [name, values] : headers) {
    std::string key = "HTTP_" + name;
    std::replace(key.begin(), key.end(), '-', '_');
    env = appendEnv(std::move(env), key, values);
    log.Debug("env", "Header variable {}", env.back());
  }
  for (const auto& e : c.Env) {
    env.push_back(e);
    log.Debug("env", "External variable: {}", e);
  }
  return env;
}

// ---- launch -------------------------------------------------------------------------

std::vector<std::string> launchArgv(const std::string& name, const std::vector<std::string>& args, bool interactive,
                                    const std::string& user) {
  std::string line = name;
  for (const auto& a : args) line += " " + a;
  std::vector<std::string> argv;
  if (!user.empty()) argv = {"sudo", "-E", "-u", user};
  if (interactive) {
    argv.insert(argv.end(), {"/usr/bin/script", "-q", "-f", "/dev/null", "-c", line});
  } else {
    argv.push_back(name);
    argv.insert(argv.end(), args.begin(), args.end());
  }
  return argv;
}

zerr::Result<std::unique_ptr<LaunchedProcess>> launchCmd(const std::string& name, const std::vector<std::string>& args,
                                                         const std::vector<std::string>& env, bool interactive,
                                                         const std::string& user, const std::string& workDir) {
  std::vector<std::string> argv = launchArgv(name, args, interactive, user);
  auto path = subproc::LookPath(argv[0], envstore::Environ());
  if (!path) return zerr::Fail(path.error());

  std::vector<std::string> childEnv = env;
  std::string term = envstore::Get("TERM");
  if (term.empty() || term == "unknown") childEnv.push_back("TERM=xterm");
  childEnv.push_back("ZYLVANTA_SITE=" + envstore::Get("ZYLVANTA_SITE"));
  childEnv = lastWins(childEnv);

  int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inP, outP, errP}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (::pipe2(inP, O_CLOEXEC) != 0 || ::pipe2(outP, O_CLOEXEC) != 0 || ::pipe2(errP, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return zerr::Fail(zerr::Error::Sys(e).Wrap("pipe"));
  }
  int inStop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (inStop < 0) {
    int e = errno;
    closeAll();
    return zerr::Fail(zerr::Error::Sys(e).Wrap("eventfd"));
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, inP[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&def, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  // A session of its own: the job and every process it starts form one
  // process group, which the end of the job signals as a whole.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : childEnv) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeFd(inP[0]);
  closeFd(outP[1]);
  closeFd(errP[1]);
  if (rc != 0) {
    closeAll();
    ::close(inStop);
    std::string where = *path;
    if (!workDir.empty() && rc == ENOENT && ::access(workDir.c_str(), F_OK) != 0) where = workDir;
    return zerr::Fail(zerr::Error::Path("fork/exec", where, rc));
  }
  std::unique_ptr<LaunchedProcess> p(new LaunchedProcess());
  p->pid_ = pid;
  // Opened before anyone can reap the child (only we do), so it names
  // this child and no later process with the same pid.
  p->pidfd_ = pidfdOpen(pid);
  p->in_ = inP[1];
  p->out_ = outP[0];
  p->err_ = errP[0];
  p->inStop_ = inStop;
  for (int fd : {p->in_, p->out_, p->err_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return p;
}

LaunchedProcess::~LaunchedProcess() {
  CloseStdin();
  closeFd(out_);
  closeFd(err_);
  if (pid_ > 0) {
    // What is left of the group goes while the child's pid still holds its
    // id; a child given up on by the termination sequence (or never ended)
    // is killed, and reaped by a thread of its own whenever it goes.
    if (!exited_) (void)Signal(SIGKILL);
    SignalGroup(SIGKILL);
    int st;
    pid_t r;
    do r = ::waitpid(pid_, &st, exited_ ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) {
      pid_t pid = pid_;
      auto reap = [pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      };
      // With no thread to spare, this one waits: the child has been
      // killed, and a zombie left behind would hold its pid for good.
      if (zthread::Background().Go(reap)) reap();
    }
  }
  closeFd(pidfd_);
  closeFd(inStop_);
}

bool LaunchedProcess::WriteStdin(std::string_view data) {
  std::lock_guard lk(inMu_);
  while (!data.empty()) {
    if (in_ < 0) return false;
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd fds[2] = {{in_, POLLOUT, 0}, {inStop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      if (fds[1].revents) return false;
      continue;
    }
    return false;
  }
  return true;
}

void LaunchedProcess::CloseStdin() {
  if (inStop_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(inStop_, &one, sizeof one);
  }
  std::lock_guard lk(inMu_);
  closeFd(in_);
}

bool LaunchedProcess::pollExited() {
  if (exited_) return true;
  // Looked at, not reaped (WNOWAIT): see the destructor.
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  while (r < 0 && errno == EINTR);
  if ((r == 0 && info.si_pid == pid_) || (r < 0 && errno == ECHILD)) {
    exited_ = true;
    exitedAt_ = Clock::now();
  }
  return exited_;
}

bool LaunchedProcess::WaitExited(Clock::time_point deadline) {
  for (;;) {
    if (pollExited()) return true;
    int ms = msUntil(deadline);
    if (ms <= 0) return false;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    }
  }
}

zerr::Error LaunchedProcess::Signal(int sig) {
  if (exited_ || pid_ <= 0) return zerr::Error::Msg("os: process already finished");
  int rc = pidfd_ >= 0 ? pidfdSendSignal(pidfd_, sig) : ::kill(pid_, sig);
  if (rc != 0) return zerr::Error::Sys(errno);
  SignalGroup(sig);
  return {};
}

void LaunchedProcess::SignalGroup(int sig) {
  // The child is reaped only in the destructor, after the last of these:
  // until then its zombie keeps the group's id from naming anyone else.
  if (pid_ > 0) (void)::kill(-pid_, sig);
}

// ---- the process end -------------------------------------------------------------

ProcessEndpoint::ProcessEndpoint(std::unique_ptr<LaunchedProcess> p, unsigned closeMs, bool binary,
                                 std::shared_ptr<LogScope> log)
    : p_(std::move(p)), closetime_(closeMs), bin_(binary), log_(std::move(log)) {
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ProcessEndpoint::~ProcessEndpoint() {
  StopReading();
  closeFd(stop_);
}

zerr::Error ProcessEndpoint::StartReading(std::function<bool(std::string_view)> onOutput,
                                          std::function<void()> onEnd) {
  if (auto err = err_.Start([this] { readError(); })) return err;
  return out_.Start(
      [this, onOutput = std::move(onOutput), onEnd = std::move(onEnd)] { readOutput(onOutput, onEnd); });
}

void ProcessEndpoint::StopReading() {
  if (stop_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
  }
  out_.Join();
  err_.Join();
}

bool ProcessEndpoint::waitReadable(int fd, bool leader) {
  const int exitFd = leader ? p_->exitFd() : -1;
  for (;;) {
    pollfd fds[3] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}, {leaderGone_ ? -1 : exitFd, POLLIN, 0}};
    int timeout = -1;
    if (leaderGone_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(killAt_ - Clock::now()).count();
      if (left <= 0) {
        // Still held open by a process of the job: the whole group goes.
        p_->SignalGroup(SIGKILL);
        killAt_ = Clock::time_point::max();
      } else if (killAt_ != Clock::time_point::max()) {
        timeout = static_cast<int>(std::min<long long>(left, 1000));
      }
    }
    int n = ::poll(fds, 3, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[0].revents) return true;
    if (fds[1].revents) return false;
    if (fds[2].revents && !leaderGone_) {
      // The job's own process ended; what it left running in the
      // background would hold its output open for good.
      leaderGone_ = true;
      killAt_ = Clock::now() + 1s;
      p_->SignalGroup(SIGTERM);
    }
  }
}

namespace {
// Reads fd until its end, a read error or (once stopped) until it has
// nothing more right now. Returns 0 at the end, the errno of a failure, or
// -1 when stopped with the stream still open.
template <class Wait, class Chunk>
int readLoop(int fd, char* buf, std::size_t size, Wait&& wait, Chunk&& chunk) {
  bool stopped = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n > 0) {
      chunk(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    if (stopped) return -1;
    if (!wait()) stopped = true;
  }
}
}  // namespace

void ProcessEndpoint::readOutput(std::function<bool(std::string_view)> onOutput, std::function<void()> onEnd) {
  const int fd = p_->stdoutFd();
  bool taking = true;
  auto give = [&](std::string_view b) {
    if (taking) taking = onOutput(b);
    return true;
  };
  int rc;
  if (bin_) {
    constexpr std::size_t kBuf = 10u << 20;
    std::unique_ptr<char[]> buf(new char[kBuf]);
    rc = readLoop(fd, buf.get(), kBuf, [&] { return waitReadable(fd, true); }, give);
  } else {
    char buf[4096];
    Lines lines(4096);
    rc = readLoop(fd, buf, sizeof buf, [&] { return waitReadable(fd, true); },
                  [&](std::string_view b) { lines.Feed(b, give); });
    lines.Finish(give);
  }
  if (rc == 0) log_->Debug("process", "Process STDOUT closed");
  else if (rc > 0) log_->Error("process", "Unexpected error while reading STDOUT from process: {}", zerr::ErrnoText(rc));
  onEnd();
}

void ProcessEndpoint::readError() {
  const int fd = p_->stderrFd();
  char buf[4096];
  Lines lines(4096);
  auto logLine = [&](std::string_view l) {
    log_->Error("stderr", "{}", l);
    return true;
  };
  int rc = readLoop(fd, buf, sizeof buf, [&] { return waitReadable(fd); },
                    [&](std::string_view b) { lines.Feed(b, logLine); });
  lines.Finish(logLine);
  if (rc == 0) log_->Debug("process", "Process STDERR closed");
  else if (rc > 0) log_->Error("process", "Unexpected error while reading STDERR from process: {}", zerr::ErrnoText(rc));
}

bool ProcessEndpoint::Send(std::string_view data) {
  (void)p_->WriteStdin(data);
  return true;
}

// The sequence, from its start t0: "terminated" is the moment 2 s after the
// child was seen to end (or after t0, for a child that had ended before). After
// 2 s the input is closed; then each step waits its window for
// "terminated", and sends the next signal when it did not come: SIGINT
// after closetime + 100 ms, SIGTERM after closetime + 250 ms, SIGKILL after
// closetime + 500 ms, and SIGKILL gets 1 s. A child that has ended is never
// signalled: the signal then fails and its line is logged.
void ProcessEndpoint::Terminate() {
  LaunchedProcess& p = *p_;
  const auto t0 = Clock::now();
  const pid_t pid = p.pid();
  auto terminatedWithin = [&](Clock::duration window) {
    auto until = Clock::now() + window;
    p.WaitExited(until);
    if (p.exited()) {
      auto at = std::max(p.exitedAt(), t0) + 2s;
      if (at <= until) {
        std::this_thread::sleep_until(at);
        return true;
      }
    }
    std::this_thread::sleep_until(until);
    return false;
  };
  p.WaitExited(t0 + 2s);
  std::this_thread::sleep_until(t0 + 2s);
  p.CloseStdin();
  if (terminatedWithin(closetime_ + 100ms)) {
    log_->Debug("process", "Process {} terminated after stdin was closed", pid);
    return;
  }
  if (auto err = p.Signal(SIGINT)) log_->Error("process", "SIGINT unsuccessful to {}: {}", pid, err.text());
  if (terminatedWithin(closetime_ + 250ms)) {
    log_->Debug("process", "Process {} terminated after SIGINT", pid);
    return;
  }
  if (auto err = p.Signal(SIGTERM)) log_->Error("process", "SIGTERM unsuccessful to {}: {}", pid, err.text());
  if (terminatedWithin(closetime_ + 500ms)) {
    log_->Debug("process", "Process {} terminated after SIGTERM", pid);
    return;
  }
  if (auto err = p.Signal(SIGKILL)) {
    log_->Error("process", "SIGKILL unsuccessful to {}: {}", pid, err.text());
    return;
  }
  if (terminatedWithin(1s)) {
    log_->Debug("process", "Process {} terminated after SIGKILL", pid);
    return;
  }
  log_->Error("process", "SIGKILL did not terminate {}!", pid);
}

// ---- the handler -----------------------------------------------------------------

zerr::Result<std::unique_ptr<WsbridgeHandler>> NewWsbridgeHandler(std::shared_ptr<WsbridgeServer> server,
                                                                  const httpx::Request& r,
                                                                  std::shared_ptr<LogScope> log) {
  auto h = std::make_unique<WsbridgeHandler>();
  h->server = server;
  h->Id = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  log->Associate("id", h->Id);
  std::string addr, port;
  if (!SplitHostPort(r.remoteAddr, addr, port)) {
    auto err = zerr::Error::Msg("address " + r.remoteAddr + ": missing port in address");
    log->Error("session", "Could not understand remote address '{}': {}", r.remoteAddr, err.text());
    return zerr::Fail(err);
  }
  h->Remote = {addr, addr, port};
  log->Associate("remote", addr);
  h->URL = {"/", r.path, ""};
  h->command = server->Config.CommandName;
  log->Associate("command", h->command);
  h->Env = createEnv(*h, r, *log);
  h->User = server->Config.User;
  h->Interactive = server->Config.Interactive;
  return h;
}

namespace {
// Where one job's two pumps meet: the first side to end wakes Accept.
struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool forwarding = true;  // output still goes to the peer
  void End() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
};
}  // namespace

zerr::Error WsbridgeHandler::Accept(std::shared_ptr<wetsock::Conn> ws, std::shared_ptr<LogScope> log) {
  const Config& c = server->Config;
  std::string argLine;
  for (std::size_t i = 0; i < c.CommandArgs.size(); ++i) argLine += (i ? " " : "") + c.CommandArgs[i];
  log->Access("session", "CONNECT");
  log->Debug("process", "launching process {} {}", zlog::Peer(command), zlog::Peer(argLine));
  auto launched = launchCmd(command, c.CommandArgs, Env, Interactive, User, c.WorkDir);
  if (!launched) {
    log->Error("process", "Could not launch process {} {} ({})", zlog::Peer(command), zlog::Peer(argLine),
               zlog::Peer(launched.error().text()));
    log->Access("session", "DISCONNECT");
    return launched.error();
  }
  log->Associate("pid", std::to_string((*launched)->pid()));
  proc_ = std::make_unique<ProcessEndpoint>(std::move(*launched), c.CloseMs, c.Binary, log);
  ws_ = ws;
  auto st = std::make_shared<PipeState>();
  const bool binary = c.Binary;

  // Without threads for the pumps the job cannot run: the child goes
  // (killed with its group, reaped by its owner) and the peer is told.
  auto cannotPump = [&](const zerr::Error& err) {
    log->Error("process", "Could not pipe process {}: {}", zlog::Peer(command), err.text());
    proc_->KillGroup();
    proc_->StopReading();
    proc_.reset();
    log->Access("session", "DISCONNECT");
    return err;
  };
  // The child's output to the peer, until the peer takes no more.
  auto started = proc_->StartReading(
      [st, ws, log, binary](std::string_view b) {
        std::lock_guard lk(st->mu);
        if (!st->forwarding) return false;
        if (auto err = ws->Write({b}, binary)) {
          log->Trace("websocket", "Cannot send: {}", err.text());
          st->forwarding = false;
          st->done = true;
          st->cv.notify_all();
          return false;
        }
        return true;
      },
      [st] { st->End(); });
  if (started) return cannotPump(started);
  // The peer's messages to the child's input: a text message as one line.
  ProcessEndpoint* proc = proc_.get();
  started = wsReader_.Start([st, ws, log, proc] {
    std::string msg;
    for (;;) {
      bool bin = false;
      if (auto err = ws->Read(msg, &bin)) {
        log->Debug("websocket", "Cannot receive: {}", err.text());
        st->End();
        return;
      }
      if (!bin) msg.push_back('\n');
      proc->Send(msg);
    }
  });
  if (started) return cannotPump(started);

  {
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->done; });
    st->forwarding = false;
  }
  log->Trace("websocket", "Terminated websocket connection");
  proc_->Terminate();
  proc_->KillGroup();
  proc_->StopReading();
  log->Access("session", "DISCONNECT");
  return {};
}

WsbridgeHandler::~WsbridgeHandler() {
  if (ws_) ws_->CloseNow();
  wsReader_.Join();
  proc_.reset();
}

}  // namespace libwsbridge
