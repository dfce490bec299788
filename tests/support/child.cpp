#include "tests/support/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "tests/support/files.h"
#include "tests/support/wait.h"

extern char** environ;

namespace testsupport {

namespace {

// text as one word of a shell command line.
std::string Quote(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The child starts as a shell that puts its output in the files and then
// replaces itself, through env -i, with the program (same pid), since
// subproc gives a child pipes or /dev/null only. The environment goes
// through env's arguments: the shell would pass on its own variables (PWD
// among them) in an order of its own.
std::vector<std::string> Wrapped(const ChildOptions& o) {
  std::string redirect;
  const char* mode = o.append ? ">>" : ">";
  if (!o.err.empty() && o.err != o.out) redirect += std::string(" 2") + mode + Quote(o.err);
  if (o.closeStdout) {
    redirect += " 1>&-";  // last: no file opened after it may take the number
  } else if (!o.out.empty()) {
    redirect += std::string(" 1") + mode + Quote(o.out);
    if (o.err.empty() || o.err == o.out) redirect += " 2>&1";
  }
  std::string script;
  if (!redirect.empty()) script += "exec" + redirect + "; ";
  script += "exec /usr/bin/env -i -- \"$@\"";
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), o.env.begin(), o.env.end());
  argv.insert(argv.end(), o.argv.begin(), o.argv.end());
  return argv;
}

int StatusOf(const subproc::ExitStatus& s) { return s.signal ? 128 + s.signal : s.code; }

}  // namespace

Child::Child(std::vector<std::string> argv, const std::string& dir, std::vector<std::string> env, std::string logFile)
    : Child(ChildOptions{.argv = std::move(argv), .env = std::move(env), .dir = dir, .out = std::move(logFile)}) {}

Child::Child(ChildOptions o) : o_(std::move(o)) {
  auto p = subproc::Process::Start({.argv = Wrapped(o_),
                                    .env = std::vector<std::string>{},
                                    .dir = o_.dir,
                                    .discardStdout = true,
                                    .discardStderr = true,
                                    .newSession = o_.newSession});
  if (p) p_ = std::move(*p);
  else ADD_FAILURE_AT(__FILE__, __LINE__) << "start " << o_.argv.at(0) << ": " << p.error().text();
}

Child::~Child() { Stop(); }

void Child::Signal(int sig) const { (void)p_.Signal(sig); }

void Child::send(int sig) const { (void)(o_.newSession ? p_.SignalGroup(sig) : p_.Signal(sig)); }

bool Child::ended() const {
  if (p_.pid() <= 0 || p_.waited()) return true;
  // WNOWAIT: only look; the child is reaped through subproc, which then
  // knows it is gone and never signals its pid again.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(p_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

bool Child::Running() {
  if (!ended()) return true;
  if (!o_.newSession) p_.Wait();
  return false;
}

int Child::Wait() { return StatusOf(p_.Wait()); }

void Child::Stop() {
  if (p_.pid() <= 0 || p_.waited()) return;
  if (!ended()) {
    send(o_.stopSignal);
    WaitFor([&] { return ended(); }, o_.stopBound);
  }
  // To a child that has ended but is not reaped this does no harm; to its
  // group it ends what it left behind.
  send(SIGKILL);
  p_.Wait();
}

std::string Child::Out() const { return o_.out.empty() || o_.closeStdout ? std::string() : ReadFile(o_.out); }

std::string Child::Err() const { return o_.err.empty() || o_.err == o_.out ? std::string() : ReadFile(o_.err); }

std::string Child::Log() const { return Err() + Out(); }

int Child::Count(std::string_view text) const {
  std::string l = Log();
  int n = 0;
  for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
  return n;
}

bool Child::WaitForLog(std::string_view text, std::chrono::milliseconds bound) const {
  return WaitFor([&] { return Log().find(text) != std::string::npos; }, bound);
}

Outcome Run(const subproc::Options& o, std::chrono::milliseconds bound) {
  // Input the child no longer reads must not end the test with SIGPIPE.
  if (o.input) ::signal(SIGPIPE, SIG_IGN);
  Outcome r;
  auto p = subproc::Process::Start(o);
  if (!p) {
    r.err = p.error().text();
    return r;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, killed = false;
  std::thread watch([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, bound, [&] { return done; })) {
      killed = true;
      (void)p->Signal(SIGKILL);
    }
  });
  (void)p->Drain([&](std::string_view s) { r.out.append(s); }, [&](std::string_view s) { r.err.append(s); });
  p->CloseStdin();
  // Until the watch is called off the child is only waited for, not
  // reaped, so its pid cannot be another process's when the watch kills.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(p->pid()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  watch.join();
  auto status = p->Wait();
  r.status = killed ? -1 : StatusOf(status);
  return r;
}

std::vector<std::string> EnvWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& c : changes) {
    std::string name = c.substr(0, c.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

}  // namespace testsupport
