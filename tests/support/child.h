// Programs the tests start, all through subproc: Child for one that runs
// beside the test (a server, a client, a daemon) with its output in files,
// Run for one that runs to its end with its output collected.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/subproc/subproc.h"

namespace testsupport {

struct ChildOptions {
  // Program (a path) and arguments.
  std::vector<std::string> argv;
  // The child's whole environment, "NAME=value" entries in the order given.
  std::vector<std::string> env;
  // Working directory; empty keeps the test's.
  std::string dir;
  // Standard output goes to the file out, standard error to the file err;
  // with err empty (or the same as out) both go to out. A stream with no
  // file goes to /dev/null.
  std::string out, err;
  // Add to the files rather than replace them.
  bool append = true;
  // Standard output closed in the child (out is not looked at).
  bool closeStdout = false;
  // What Stop and the destructor send first; when the child is still there
  // after stopBound, SIGKILL follows.
  int stopSignal = SIGKILL;
  std::chrono::milliseconds stopBound = std::chrono::seconds(10);
  // The child leads a new session (and process group), and Stop signals
  // the whole group, SIGKILL last for whatever is left of it. The child is
  // then reaped by Stop or Wait only, so the group keeps its id until then.
  bool newSession = false;
};

// A started child process. Standard input is /dev/null. The destructor
// stops it (Stop) and reaps it. Launchers derive from it (Zyld) and tests
// keep them as Child, so the destructor is virtual.
class Child {
 public:
  // argv in dir with env, standard output and error appended to logFile.
  Child(std::vector<std::string> argv, const std::string& dir, std::vector<std::string> env, std::string logFile);
  explicit Child(ChildOptions o);
  virtual ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child's pid, -1 when it could not be started.
  pid_t pid() const { return p_.pid(); }
  void Signal(int sig) const;
  // True until the child has ended (it is reaped then, unless it leads a
  // session of its own).
  bool Running();
  // Waits for the end; the exit status, or 128 + the signal that ended it.
  int Wait();
  // Sends stopSignal, waits up to stopBound, then kills (SIGKILL) and
  // reaps.
  void Stop();

  // What the child wrote so far: standard error and then standard output
  // when they go to files of their own.
  std::string Log() const;
  std::string Out() const;
  std::string Err() const;
  // How often text occurs in Log().
  int Count(std::string_view text) const;
  // Waits until Log() holds text; false when it does not within the bound.
  bool WaitForLog(std::string_view text, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  // Whether the child has ended, without reaping it.
  bool ended() const;
  void send(int sig) const;
  ChildOptions o_;
  subproc::Process p_;
};

// How a program run to its end went.
struct Outcome {
  // Exit status; 128 + the signal when a signal ended it; -1 when it could
  // not be started or was killed for running past the bound.
  int status = -1;
  std::string out;  // standard output (and error when merged)
  std::string err;  // standard error
};

// Runs a program to its end: standard input from o.input (or /dev/null),
// standard output and error collected. A program still running when the
// bound passes is killed.
Outcome Run(const subproc::Options& o, std::chrono::milliseconds bound = std::chrono::seconds(120));

// The environment of this process (environ, which a test may have
// changed) with changes: each entry "NAME=value"
// replaces or adds a variable, a bare "NAME" removes one.
std::vector<std::string> EnvWith(const std::vector<std::string>& changes);

}  // namespace testsupport
