// Child processes: started from an argument vector (never through a shell),
// with an explicit environment and working directory, their output read
// through pipes with poll(2), their end reported as "exit status N" or
// "signal: NAME".
//
// Children are started with posix_spawn, so a multi-threaded parent never
// runs code between fork and exec. Every descriptor of the parent above 2 is
// closed in the child, the child's signal mask is cleared and SIGPIPE is back
// at its default (the server ignores it for itself).
//
// Every child process of the code base starts here, except the process
// bridge's (pkg/libwsbridge), which runs its own pumps and follows its child
// through a pidfd.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace subproc {

struct Options {
  // Program and arguments. A program name without '/' is looked up in the
  // PATH of `env` (or of the process environment store when env is unset).
  std::vector<std::string> argv;
  // The child's whole environment ("NAME=value" entries); unset means the
  // process environment store (pkg/util/envstore).
  std::optional<std::vector<std::string>> env;
  // Working directory of the child; empty keeps the parent's.
  std::string dir;
  // Standard input: nullopt gives /dev/null; a value is written to a pipe
  // (by Drain/Run), which is then closed.
  std::optional<std::string> input;
  // Keep standard input as a pipe that the caller writes through StdinFd().
  bool stdinPipe = false;
  // Send standard error into the same pipe as standard output.
  bool mergeStderr = false;
  // Standard output (error) to /dev/null instead of a pipe: what the child
  // writes there is not wanted, or it may leave programs running that keep
  // a pipe open long after it ended (a browser it starts). With
  // mergeStderr, standard error goes wherever standard output goes and
  // discardStderr is not looked at.
  bool discardStdout = false;
  bool discardStderr = false;
  // Start the child as the leader of a new session (and process group), so
  // that SignalGroup reaches everything it starts.
  bool newSession = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;       // exit code, or -1 when killed by a signal
  int signal = 0;      // the signal that ended it, or 0
  bool core = false;   // a core was dumped
  bool ok() const { return code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string Text() const;
  static ExitStatus FromWait(int wstatus);
};

// Lower-case signal name as the exit texts show it ("killed", "terminated").
std::string SignalName(int sig);

// Finds a program in the PATH of env. Empty entries (and an empty or missing
// PATH) are skipped: a bare name is never looked up in the working directory.
// Error text: exec: "name": executable file not found in $PATH
zerr::Result<std::string> LookPath(std::string_view name, const std::vector<std::string>& env);

class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child that was never waited for is killed (SIGKILL) and reaped here.
  ~Process();

  static zerr::Result<Process> Start(const Options& opts);

  pid_t pid() const { return pid_; }
  // Descriptors of the parent's pipe ends (-1 when there is none).
  int StdinFd() const { return in_; }
  int StdoutFd() const { return out_; }
  int StderrFd() const { return err_; }
  void CloseStdin();

  // Sends a signal to the child (to its whole group with SignalGroup).
  zerr::Error Signal(int sig) const;
  zerr::Error SignalGroup(int sig) const;

  // Writes the configured input, then reads standard output and error until
  // both reach end of file, handing each chunk to the callback of its
  // stream as it arrives (a callback may be empty to discard).
  zerr::Error Drain(const std::function<void(std::string_view)>& onStdout,
                    const std::function<void(std::string_view)>& onStderr);

  // Waits for the child to end (closing the parent's pipe ends first is the
  // caller's business: Drain does it for the output pipes).
  ExitStatus Wait();
  bool waited() const { return waited_; }

 private:
  void closeAll();
  void release();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string input_;
  bool waited_ = false;
  ExitStatus status_;
};

struct Output {
  std::string out;      // standard output (and error when merged)
  std::string err;      // standard error
  ExitStatus status;
  // Success, or the failure to start ("fork/exec ...", "exec: ... not found"),
  // or the status text when the child did not exit with 0.
  zerr::Error error;
};

// Starts the child, collects its output and waits for it.
Output Run(const Options& opts);

// Splits a byte stream into lines; each complete line (without its line
// feed) goes to the callback, and Finish hands over an unterminated rest.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> onLine) : onLine_(std::move(onLine)) {}
  void Feed(std::string_view data);
  void Finish();

 private:
  std::function<void(std::string_view)> onLine_;
  std::string buf_;
};

}  // namespace subproc
