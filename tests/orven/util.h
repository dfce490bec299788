// Small helpers of the warmer's tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/fds.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace orventest {

using testsupport::WaitFor;

using testsupport::TempDir;

// One write(2) of data, so that a follower sees it arrive at once.
inline void writeOnce(const std::string& path, const std::string& data, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}
inline void WriteFile(const std::string& path, const std::string& data) { writeOnce(path, data, O_TRUNC); }
inline void AppendFile(const std::string& path, const std::string& data) { writeOnce(path, data, O_APPEND); }

inline std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

using testsupport::OpenFds;

}  // namespace orventest

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

namespace orventest {

// The orven program as a child: in a working directory, standard output and
// error to files there (out.txt, err.txt). Standard output may go elsewhere
// instead: appended to the file stdoutTo names, or closed when it is empty.
class Program {
 public:
  Program(const std::string& bin, std::vector<std::string> args, const std::string& dir,
          const char* stdoutTo = nullptr)
      : dir_(dir) {
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), args.begin(), args.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdoutTo)
      posix_spawn_file_actions_addopen(&fa, 1, (dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    else if (*stdoutTo)
      posix_spawn_file_actions_addopen(&fa, 1, stdoutTo, O_WRONLY | O_CREAT | O_APPEND, 0644);
    else
      posix_spawn_file_actions_addclose(&fa, 1);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    std::string tz = "TZ=UTC";
    char* env[] = {tz.data(), nullptr};
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), env) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Exit status, or 128 + signal.
  int Wait() {
    if (status_ >= 0) return status_;
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
  }
  // Whether it has ended, without waiting.
  bool Exited() {
    if (status_ >= 0) return true;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return true;
  }
  std::string Out() const { return ReadFile(dir_ + "/out.txt"); }
  std::string Err() const { return ReadFile(dir_ + "/err.txt"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace orventest
