#include "pkg/util/subproc/subproc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/util/envstore/envstore.h"

namespace subproc {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// posix_spawn file actions and attributes, freed on every path.
struct Spawn {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  Spawn() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    default: return "signal " + std::to_string(sig);
  }
}

std::string ExitStatus::Text() const {
  if (signal != 0) return "signal: " + SignalName(signal) + (core ? " (core dumped)" : "");
  return "exit status " + std::to_string(code);
}

ExitStatus ExitStatus::FromWait(int ws) {
  ExitStatus s;
  if (WIFEXITED(ws)) {
    s.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    s.signal = WTERMSIG(ws);
    s.core = WCOREDUMP(ws);
  }
  return s;
}

zerr::Result<std::string> LookPath(std::string_view name, const std::vector<std::string>& env) {
  auto notFound = [&] {
    return zerr::Fail(zerr::Error::Msg("exec: \"" + std::string(name) + "\": executable file not found in $PATH"));
  };
  if (name.empty()) return notFound();
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::string path = envstore::LookupIn(env, "PATH").value_or("");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An empty entry (or an empty PATH) does not mean the working
    // directory: a bare name is never taken from wherever we happen to be.
    if (dir.empty()) continue;
    std::string cand = dir + "/" + std::string(name);
    if (isExecutable(cand)) return cand;
  }
  return notFound();
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    input_ = std::move(o.input_);
    waited_ = std::exchange(o.waited_, false);
    status_ = o.status_;
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  closeAll();
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  pid_ = -1;
  waited_ = false;
}

void Process::closeAll() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

void Process::CloseStdin() { closeFd(in_); }

zerr::Result<Process> Process::Start(const Options& opts) {
  if (opts.argv.empty()) return zerr::Fail(zerr::Error::Msg("exec: no command"));
  std::vector<std::string> env = opts.env ? *opts.env : envstore::Environ();
  auto path = LookPath(opts.argv[0], env);
  if (!path) return zerr::Fail(path.error());

  int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2] = {-1, -1};
  auto closeAllPipes = [&] {
    for (int* p : {inP, outP, errP}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  bool wantIn = opts.input.has_value() || opts.stdinPipe;
  // Merged, standard error goes wherever standard output goes.
  const bool discardErr = opts.mergeStderr ? opts.discardStdout : opts.discardStderr;
  const bool wantErr = !opts.mergeStderr && !discardErr;
  if ((wantIn && ::pipe2(inP, O_CLOEXEC) != 0) || (!opts.discardStdout && ::pipe2(outP, O_CLOEXEC) != 0) ||
      (wantErr && ::pipe2(errP, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAllPipes();
    return zerr::Fail(zerr::Error::Sys(e).Wrap("pipe"));
  }

  Spawn sp;
  if (wantIn) posix_spawn_file_actions_adddup2(&sp.fa, inP[0], 0);
  else posix_spawn_file_actions_addopen(&sp.fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.discardStdout) posix_spawn_file_actions_addopen(&sp.fa, 1, "/dev/null", O_WRONLY, 0);
  else posix_spawn_file_actions_adddup2(&sp.fa, outP[1], 1);
  if (discardErr) posix_spawn_file_actions_addopen(&sp.fa, 2, "/dev/null", O_WRONLY, 0);
  else posix_spawn_file_actions_adddup2(&sp.fa, opts.mergeStderr ? outP[1] : errP[1], 2);
  // Nothing of the parent but the three standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&sp.fa, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&sp.fa, opts.dir.c_str());

  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setsigmask(&sp.attr, &none);
  posix_spawnattr_setsigdefault(&sp.attr, &def);
  posix_spawnattr_setflags(&sp.attr, flags);

  std::vector<char*> argv, envp;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &sp.fa, &sp.attr, argv.data(), envp.data());
  // The child's ends are the child's business now.
  closeFd(inP[0]);
  closeFd(outP[1]);
  closeFd(errP[1]);
  if (rc != 0) {
    closeAllPipes();
    std::string where = *path;
    if (!opts.dir.empty() && rc == ENOENT && ::access(opts.dir.c_str(), F_OK) != 0) where = opts.dir;
    return zerr::Fail(zerr::Error::Path("fork/exec", where, rc));
  }
  Process p;
  p.pid_ = pid;
  p.in_ = inP[1];
  p.out_ = outP[0];
  p.err_ = errP[0];
  if (opts.input) p.input_ = *opts.input;
  if (opts.input && !opts.stdinPipe && p.input_.empty()) p.CloseStdin();
  return p;
}

zerr::Error Process::Signal(int sig) const {
  if (pid_ <= 0 || waited_) return zerr::Error::Msg("os: process already finished");
  if (::kill(pid_, sig) != 0) return zerr::Error::Sys(errno);
  return {};
}

zerr::Error Process::SignalGroup(int sig) const {
  if (pid_ <= 0 || waited_) return zerr::Error::Msg("os: process already finished");
  if (::kill(-pid_, sig) != 0) return zerr::Error::Sys(errno);
  return {};
}

zerr::Error Process::Drain(const std::function<void(std::string_view)>& onStdout,
                           const std::function<void(std::string_view)>& onStderr) {
  size_t inOff = 0;
  bool feeding = in_ >= 0 && !input_.empty();
  if (feeding) ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  char buf[65536];
  zerr::Error firstErr;
  while (out_ >= 0 || err_ >= 0 || feeding) {
    pollfd fds[3];
    int n = 0, iOut = -1, iErr = -1, iIn = -1;
    if (out_ >= 0) fds[iOut = n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[iErr = n++] = {err_, POLLIN, 0};
    if (feeding) fds[iIn = n++] = {in_, POLLOUT, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return zerr::Error::Sys(errno).Wrap("poll");
    }
    auto readOne = [&](int idx, int& fd, const std::function<void(std::string_view)>& cb) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        if (cb) cb(std::string_view(buf, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (r < 0 && !firstErr) firstErr = zerr::Error::Sys(errno).Wrap("read");
        closeFd(fd);
      }
    };
    readOne(iOut, out_, onStdout);
    readOne(iErr, err_, onStderr);
    if (iIn >= 0 && (fds[iIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in_, input_.data() + inOff, input_.size() - inOff);
      if (w > 0) inOff += static_cast<size_t>(w);
      // A child that stops reading (EPIPE) simply does not get the rest.
      if ((w < 0 && errno != EINTR && errno != EAGAIN) || inOff == input_.size()) {
        feeding = false;
        CloseStdin();
      }
    }
  }
  return firstErr;
}

ExitStatus Process::Wait() {
  if (waited_ || pid_ <= 0) return status_;
  int ws = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &ws, 0);
  } while (r < 0 && errno == EINTR);
  waited_ = true;
  status_ = r == pid_ ? ExitStatus::FromWait(ws) : ExitStatus{};
  return status_;
}

Output Run(const Options& opts) {
  Output o;
  auto p = Process::Start(opts);
  if (!p) {
    o.error = p.error();
    return o;
  }
  auto derr = p->Drain([&](std::string_view s) { o.out.append(s); }, [&](std::string_view s) { o.err.append(s); });
  p->CloseStdin();
  o.status = p->Wait();
  if (!o.status.ok()) o.error = zerr::Error::Msg(o.status.Text(), o.status.code);
  else if (derr) o.error = derr;
  return o;
}

void LineSplitter::Feed(std::string_view data) {
  size_t start = 0;
  for (;;) {
    size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) break;
    if (buf_.empty()) {
      onLine_(data.substr(start, nl - start));
    } else {
      buf_.append(data.substr(start, nl - start));
      onLine_(buf_);
      buf_.clear();
    }
    start = nl + 1;
  }
  buf_.append(data.substr(start));
}

void LineSplitter::Finish() {
  if (!buf_.empty()) onLine_(buf_);
  buf_.clear();
}

}  // namespace subproc
