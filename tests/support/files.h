// Whole-file reads and writes for test fixtures.
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file with data, making its directory first.
void WriteFile(const std::string& path, const std::string& data);
// Writes an executable script (0755), making its directory first.
void WriteExec(const std::string& path, const std::string& text);
// n bytes of a pseudo-random sequence, the same for the same seed.
std::string RandomBytes(std::size_t n, unsigned seed);

// A fresh temporary directory /tmp/<prefix>.XXXXXX (<prefix>.XXXXXX for an
// absolute prefix), removed by the caller or left. Throws when not made.
std::string MakeTempDir(const std::string& prefix = "zyltest");

// A fresh temporary directory (MakeTempDir) that is removed with everything
// in it when this goes, even when a test has taken away its own permissions.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "zyltest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  operator const std::string&() const { return path_; }
  std::string operator+(const std::string& rest) const { return path_ + rest; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport
