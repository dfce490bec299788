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

#include <vector>

#include "tests/support/child.h"

namespace orventest {

// The orven program as a child: in a working directory, standard output and
// error to files there (out.txt, err.txt). Standard output may go elsewhere
// instead: appended to the file stdoutTo names, or closed when it is empty.
inline testsupport::ChildOptions ProgramOptions(const std::string& bin, std::vector<std::string> args,
                                                const std::string& dir, const char* stdoutTo) {
  std::vector<std::string> argv = {bin};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = !stdoutTo ? dir + "/out.txt" : stdoutTo;
  testsupport::ChildOptions o{.argv = std::move(argv), .env = {"TZ=UTC"}, .dir = dir, .out = out,
                              .err = dir + "/err.txt", .closeStdout = stdoutTo && !*stdoutTo};
  // The program's own files start empty; a file it is pointed at is added to.
  o.append = stdoutTo != nullptr;
  if (o.append) WriteFile(o.err, "");
  return o;
}

class Program : public testsupport::Child {
 public:
  Program(const std::string& bin, std::vector<std::string> args, const std::string& dir,
          const char* stdoutTo = nullptr)
      : Child(ProgramOptions(bin, std::move(args), dir, stdoutTo)), dir_(dir) {}
  // Whether it has ended, without waiting.
  bool Exited() { return !Running(); }
  std::string Out() const { return ReadFile(dir_ + "/out.txt"); }

 private:
  std::string dir_;
};

}  // namespace orventest
