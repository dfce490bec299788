// Prefetch control against a stand-in daemon on 127.0.0.1:9092 (the cases
// share that port, so they run one at a time).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "pkg/clib/internal.h"
#include "tests/client/harness.h"
#include "tests/support/files.h"
#include "tests/support/tls.h"

using namespace clienttest;

namespace {

// Records each request's path and body; answers "/Init" with 200 and an
// empty JSON string, anything else with 404. While held, answers wait.
class FakeDaemon {
 public:
  FakeDaemon() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9092);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (ok) th_ = std::thread([this] { serve(); });
  }
  ~FakeDaemon() {
    Release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (th_.joinable()) th_.join();
  }
  struct Req {
    std::string path, body;
  };
  std::vector<Req> Requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool ok = false;

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([this, c] { handle(c); }).detach();
    }
  }
  void handle(int c) {
    std::string in;
    char buf[4096];
    size_t hdrEnd;
    while ((hdrEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return (void)::close(c);
      in.append(buf, static_cast<size_t>(n));
    }
    size_t len = 0;
    std::string head = in.substr(0, hdrEnd);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(ch));
    if (auto p = head.find("content-length:"); p != std::string::npos) len = std::stoul(head.substr(p + 15));
    while (in.size() < hdrEnd + 4 + len) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string path = in.substr(in.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::unique_lock lk(mu_);
    reqs_.push_back({path, in.substr(hdrEnd + 4, len)});
    cv_.wait(lk, [&] { return !held_; });
    lk.unlock();
    std::string ans = path == "/Init"
                          ? "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n\"\"\n"
                          : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, ans.data(), ans.size());
    ::close(c);
  }
  int fd_ = -1;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<Req> reqs_;
};

model::Infra Pattern(const std::string& p) {
  model::Infra i;
  i.PrefetchPattern = p;
  return i;
}

}  // namespace

TEST(ClientPrefetch, InitFromTheInfraFile) {
  FakeDaemon d;
  ASSERT_TRUE(d.ok);
  clib::ResetPrefetchForTest();
  testsupport::TempDir dir("zylc-prefetch");
  clib::SetInfraFileForTest(dir + "/infra");
  // No infra file: nothing is sent.
  ASSERT_TRUE(clib::getInfra());
  clib::startPrefetchServer();
  EXPECT_TRUE(d.Requests().empty());

  std::ofstream(dir + "/infra") << R"({"prefetch_pattern":".so .h","cloud_user":"ann","cloud_uid":1001,"cloud_gid":1002,)"
                                << R"("cache_dir":"/var/cache/","customer":"acme","name":"p1","zylfs_server":"nfs1",)"
                                << R"("mount_paths":["/proj","/home"]})";
  ASSERT_TRUE(clib::getInfra());
  clib::startPrefetchServer();
  ASSERT_EQ(d.Requests().size(), 1u);
  EXPECT_EQ(d.Requests()[0].path, "/Init");
  const std::string src = "prefetch:nfs1:/var/cache/acme-p1/export:/proj,/home";
  EXPECT_EQ(d.Requests()[0].body,
            fmt::format(R"(["-d","-f","log","--username","ann","--uid","1001","--gid","1002","{}","{}"])"
                        "\n",
                        src, src));

  // A new record replaces the old; a record that does not decode is refused.
  EXPECT_FALSE(clib::putInfra(R"({"prefetch_pattern":".c"})"));
  EXPECT_EQ(clib::OffInfra().PrefetchPattern, ".c");
  EXPECT_EQ(clib::OffInfra().Customer, "acme");  // keys the update lacks stay
  EXPECT_TRUE(clib::putInfra("{not json"));
  clib::SetInfraFileForTest("");
}

TEST(ClientPrefetch, UpdateSourceOncePerDirectoryAndSuffix) {
  FakeDaemon d;
  ASSERT_TRUE(d.ok);
  clib::ResetPrefetchForTest();
  struct Case {
    std::string pattern, file;
    std::string body;  // "" when nothing is sent
  } cases[] = {
      {".so .h", "/proj/lib/libx.so", "[\"/proj/lib\",\".so\"]\n"},
      {".so .h", "/proj/lib/liby.so", ""},  // same directory and suffix: sent already (a 404 counts)
      {".so .h", "/proj/lib/x.h", "[\"/proj/lib\",\".h\"]\n"},
      {"a  .c", "/src/x.c", ""},            // the empty piece matches first
      {".so", "/top.so", "[\"/\",\".so\"]\n"},
      {".so", "rel.so", "[\".\",\".so\"]\n"},
      {".so", "/proj/x.txt", ""},
      {"", "/proj/x.so", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pattern + " " + tc.file);
    auto before = d.Requests().size();
    clib::prefetchDir(Pattern(tc.pattern), tc.file);
    auto reqs = d.Requests();
    if (tc.body.empty()) {
      EXPECT_EQ(reqs.size(), before);
    } else {
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().path, "/UpdateSource");
      EXPECT_EQ(reqs.back().body, tc.body);
    }
  }

  // While one request is in flight, others are dropped and stay free.
  const auto n = d.Requests().size();
  d.Hold();
  std::thread first([] { clib::prefetchDir(Pattern(".so"), "/a/one.so"); });
  ASSERT_TRUE(WaitFor([&] { return d.Requests().size() == n + 1; }));
  clib::prefetchDir(Pattern(".so"), "/b/two.so");
  EXPECT_EQ(d.Requests().size(), n + 1);
  d.Release();
  first.join();
  clib::prefetchDir(Pattern(".so"), "/b/two.so");
  EXPECT_EQ(d.Requests().size(), n + 2);
}

TEST(ClientPrefetch, NoDaemonFreesTheKey) {
  clib::ResetPrefetchForTest();
  LogLines log;
  clib::prefetchDir(Pattern(".so"), "/x/a.so");
  EXPECT_EQ(log.Count("Prefetch update Error"), 1);
  FakeDaemon d;
  ASSERT_TRUE(d.ok);
  clib::prefetchDir(Pattern(".so"), "/x/a.so");
  EXPECT_EQ(d.Requests().size(), 1u);
}
