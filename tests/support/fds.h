// What a process holds, counted from /proc: open descriptors and threads.
// FdCheck turns the count into a check for a fixture: held as the fixture's
// first member it is made before everything else the fixture owns and goes
// after it, and fails the test when the descriptors open then are not the
// ones open at the start.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// Entries of a folder under /proc/<pid> ("self" or a pid), without "." and
// "..". For "self" the directory being read counts as one of the descriptors.
inline int ProcEntries(const std::string& pid, const char* what) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + pid + "/" + what).c_str())) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n - 2;
}
// Open descriptors of a process.
inline int OpenFds(const std::string& pid = "self") { return ProcEntries(pid, "fd"); }
// Threads of a process.
inline int Threads(const std::string& pid = "self") { return ProcEntries(pid, "task"); }

// This process's descriptors with what each one is, one a line.
inline std::string FdListing() {
  std::string out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      char target[512];
      ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
      out += name + " -> " + (n >= 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?")) + "\n";
    }
    ::closedir(d);
  }
  return out;
}

class FdCheck {
 public:
  FdCheck() : before_(OpenFds()), listing_(FdListing()) {}
  ~FdCheck() {
    EXPECT_EQ(OpenFds(), before_) << "descriptors at the start:\n" << listing_ << "at the end:\n" << FdListing();
  }
  FdCheck(const FdCheck&) = delete;
  FdCheck& operator=(const FdCheck&) = delete;

 private:
  int before_;
  std::string listing_;
};

}  // namespace testsupport
