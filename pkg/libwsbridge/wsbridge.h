// The process bridge: one child process for one websocket connection.
// What the child writes to its standard output goes to the peer as
// websocket messages, what the peer sends goes to the child's standard
// input, and its standard error goes to the bridge's log. The child gets a
// CGI-style environment made from the upgrade request instead of the
// server's own environment; it can run as another account through
// "sudo -E -u" and under a pseudo-terminal through /usr/bin/script.
//
// Threads of one job: the caller's thread runs Accept, waits until one
// side ends and runs the termination sequence; the child's standard output
// is pumped to the peer by one thread, its standard error logged by
// another, and the peer's messages are pumped into its standard input by a
// third. Each direction has its own thread, so back-pressure works both
// ways without a deadlock: a child that does not read its input stops the
// reading of the socket (and so the peer), a peer that does not read stops
// the reading of the child's output (and so the child), and neither holds
// up the other direction. Output and error readers wait in poll(2) beside a
// stop descriptor, so they end when the job ends even if a grandchild keeps
// a pipe open.
//
// Memory per job: one read buffer of up to 10 MiB for the child's output
// (binary mode; its pages are touched only as far as a pipe read fills
// them), 4 KiB line buffers otherwise, and the largest message the
// connection reads (wetsock::kReadMessageMax).
//
// The child is tracked through a pidfd: signals go through it. Its end is
// seen without reaping it: the zombie keeps its pid, and so its process
// group's id, from being reused until the LaunchedProcess is destroyed, so
// the group's last SIGKILL can reach no unrelated process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/birpc/wetsock/conn.h"
#include "pkg/httpx/http.h"
#include "pkg/libwsbridge/logger.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zthread/zthread.h"

namespace libwsbridge {

// Settings of one bridge (one job).
struct Config {
  std::string CommandName;
  std::vector<std::string> CommandArgs;
  std::string User;          // run as this account through sudo; empty: the server's own
  bool Interactive = false;  // run the command line under a pseudo-terminal
  std::string ServerSoftware;
  unsigned CloseMs = 0;  // added to each grace period of the termination sequence
  bool Binary = false;   // output forwarded as read, sent as binary messages
  bool Ssl = false;      // the request came over TLS
  std::vector<std::string> Env;        // appended after all other entries
  std::vector<std::string> ParentEnv;  // server variables to pass on
  std::string WorkDir;                 // the child's working directory; empty: the server's
};

struct WsbridgeServer {
  libwsbridge::Config Config;
  std::shared_ptr<LogScope> Log;
};

struct RemoteInfo {
  std::string Addr, Host, Port;
};

struct URLInfo {
  std::string ScriptPath, PathInfo, FilePath;
};

// Appends key=values: nothing with no values; otherwise each value has its
// line feeds and carriage returns turned into blanks and is trimmed, the
// values are joined with ", ", and the key is upper-cased.
std::vector<std::string> appendEnv(std::vector<std::string> env, std::string_view key,
                                   const std::vector<std::string>& values);

// Keeps the last entry of every name (at its place), as a program reading
// its environment would see the list.
std::vector<std::string> lastWins(const std::vector<std::string>& env);

// A started child: its pid (and pidfd), the parent's pipe ends.
class LaunchedProcess {
 public:
  ~LaunchedProcess();
  LaunchedProcess(const LaunchedProcess&) = delete;
  LaunchedProcess& operator=(const LaunchedProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }

  // Writes to the child's standard input, waiting while the pipe is full
  // (a stop of the input, CloseStdin, ends the wait). False when the input
  // is closed or broken.
  bool WriteStdin(std::string_view data);
  // Closes the child's standard input (also a write that waits).
  void CloseStdin();

  // Sends a signal to the child and to the rest of its process group (the
  // child leads a session of its own); fails once the child was seen to end.
  zerr::Error Signal(int sig);
  // Sends a signal to what is left of the child's process group, the child
  // ended or not (processes it started in the background).
  void SignalGroup(int sig);
  // The descriptor that turns readable when the child ends (-1: none).
  int exitFd() const { return pidfd_; }
  // Waits until the child has ended (it is not reaped yet), at most until
  // the deadline (steady clock); true when it has ended.
  bool WaitExited(std::chrono::steady_clock::time_point deadline);
  bool exited() const { return exited_; }
  std::chrono::steady_clock::time_point exitedAt() const { return exitedAt_; }

 private:
  friend zerr::Result<std::unique_ptr<LaunchedProcess>> launchCmd(const std::string&, const std::vector<std::string>&,
                                                                  const std::vector<std::string>&, bool,
                                                                  const std::string&, const std::string&);
  LaunchedProcess() = default;
  bool pollExited();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1, err_ = -1;
  std::mutex inMu_;  // held while writing or closing the input
  int in_ = -1;
  int inStop_ = -1;  // eventfd: wakes a write that waits
  bool exited_ = false;
  std::chrono::steady_clock::time_point exitedAt_;
};

// The program and arguments of a launch, by user and interactive:
//   user, not interactive:  sudo -E -u user name args...
//   user, interactive:      sudo -E -u user /usr/bin/script -q -f /dev/null -c "name args..."
//   no user, interactive:   /usr/bin/script -q -f /dev/null -c "name args..."
//   no user:                name args...
std::vector<std::string> launchArgv(const std::string& name, const std::vector<std::string>& args, bool interactive,
                                    const std::string& user);

// Starts the child with exactly env (plus TERM=xterm when the server has no
// usable TERM, and always ZYLVANTA_SITE last), its program found on the
// server's search path, in workDir (empty: the server's). Nothing is
// started on failure.
zerr::Result<std::unique_ptr<LaunchedProcess>> launchCmd(const std::string& name, const std::vector<std::string>& args,
                                                         const std::vector<std::string>& env, bool interactive,
                                                         const std::string& user, const std::string& workDir);

// The child's side of the pipe: reads its output and error, ends it.
class ProcessEndpoint {
 public:
  ProcessEndpoint(std::unique_ptr<LaunchedProcess> p, unsigned closeMs, bool binary, std::shared_ptr<LogScope> log);
  // Stops and joins the readers.
  ~ProcessEndpoint();

  // Starts the output reader (each read, or each line in text mode, goes
  // to onOutput; a false answer drops the rest; the end of the output calls
  // onEnd) and the error logger. An error when a thread for them cannot be
  // started (one that did start stops with StopReading).
  zerr::Error StartReading(std::function<bool(std::string_view)> onOutput, std::function<void()> onEnd);
  // Writes to the child's input; failures are ignored.
  bool Send(std::string_view data);
  // The termination sequence: 2 s, close the input, then SIGINT, SIGTERM
  // and SIGKILL with their grace periods (plus closeMs), each only while
  // the child has not been seen to end (see wsbridge.cpp).
  void Terminate();
  // Ends the readers: each reads what is there already and stops.
  void StopReading();
  // Kills what is left of the child's process group.
  void KillGroup() { p_->SignalGroup(SIGKILL); }

  LaunchedProcess& process() { return *p_; }

 private:
  void readOutput(std::function<bool(std::string_view)> onOutput, std::function<void()> onEnd);
  void readError();
  // Waits until the stop descriptor or fd is readable; false on stop.
  // With leader set, also watches for the child's end: its process group
  // then gets SIGTERM, and SIGKILL a second later while fd stays open.
  bool waitReadable(int fd, bool leader = false);
  bool leaderGone_ = false;
  std::chrono::steady_clock::time_point killAt_{};

  std::unique_ptr<LaunchedProcess> p_;
  std::chrono::milliseconds closetime_;
  bool bin_;
  std::shared_ptr<LogScope> log_;
  int stop_ = -1;  // eventfd
  zthread::Thread out_, err_;
};

// One connection's handler.
class WsbridgeHandler {
 public:
  // Joins the thread that reads the peer: the caller closes the
  // connection first.
  ~WsbridgeHandler();

  // Launches the process, pipes it to the connection until either side
  // ends, ends the process, and returns with the connection still open.
  // The error is a launch failure (logged as well); nothing ran then.
  zerr::Error Accept(std::shared_ptr<wetsock::Conn> ws, std::shared_ptr<LogScope> log);

  std::shared_ptr<WsbridgeServer> server;
  std::string Id;
  RemoteInfo Remote;
  URLInfo URL;
  std::vector<std::string> Env;
  std::string User;
  bool Interactive = false;
  std::string command;

 private:
  std::shared_ptr<wetsock::Conn> ws_;
  zthread::Thread wsReader_;
  std::unique_ptr<ProcessEndpoint> proc_;
};

// The request's headers that never reach a child: credentials, and
// "Proxy" (as HTTP_PROXY it would name a proxy for the child's clients).
bool IsSecretHeader(std::string_view name);

// The child's environment for a request (see wsbridge.cpp for the order).
std::vector<std::string> createEnv(const WsbridgeHandler& h, const httpx::Request& r, LogScope& log);

zerr::Result<std::unique_ptr<WsbridgeHandler>> NewWsbridgeHandler(std::shared_ptr<WsbridgeServer> server,
                                                                  const httpx::Request& r,
                                                                  std::shared_ptr<LogScope> log);

// "host:port" (also "[v6]:port") split; false when it cannot be.
bool SplitHostPort(std::string_view hp, std::string& host, std::string& port);

}  // namespace libwsbridge
