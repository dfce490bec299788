// Shared set-up of the transfer tests: both services behind the test relay,
// scratch directories, files with known content and a log recorder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/zylrpc/service.h"
#include "pkg/util/zlog/log.h"
#include "tests/support/files.h"
#include "tests/support/loglines.h"
#include "tests/support/peers.h"

namespace xfer {

// A scratch directory, on tmpfs when there is one (big files stay in memory).
inline std::string ScratchDir() {
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string tmpl = base + "/zylxfer.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

using testsupport::RandomBytes;

inline void WriteAt(const std::string& path, std::int64_t off, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), off), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

inline std::string ReadAll(const std::string& path) {
  std::string s;
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return s;
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

// A sparse file of size bytes with random patches at a few offsets (so a
// misplaced block changes its hash).
inline void MakeSparse(const std::string& path, std::int64_t size, unsigned seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  const std::int64_t step = 97ll << 20;
  for (std::int64_t off = 12345; off + 70000 < size; off += step) WriteAt(path, off, RandomBytes(70000, seed++));
  WriteAt(path, size - 777, RandomBytes(777, seed));
}

using testsupport::LogLines;

// Both services behind the relay: `onprem` serves OnpremRpc, `cloud` serves
// OffpremRpc (or whatever cloudReg holds).
struct Peers {
  explicit Peers(std::chrono::milliseconds tick = std::chrono::seconds(120),
                 std::shared_ptr<birpc::Registry> cloudReg = nullptr)
      : onpremReg(birpc::NewRegistry()) {
    zylrpc::Register(*onpremReg, std::make_shared<zylrpc::OnpremRpc>());
    if (!cloudReg) {
      cloudReg = birpc::NewRegistry();
      zylrpc::Register(*cloudReg, std::make_shared<zylrpc::OffpremRpc>());
    }
    pair = std::make_unique<testsupport::PeerPair>(onpremReg, cloudReg, birpc::EndpointOptions{tick});
  }
  birpc::Endpoint& cloud() { return *pair->cloud->ep; }
  birpc::Endpoint& onprem() { return *pair->onprem->ep; }
  std::shared_ptr<birpc::Registry> onpremReg;
  std::unique_ptr<testsupport::PeerPair> pair;
};

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ScratchDir();
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string P(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

}  // namespace xfer
