// NFSv3 reaches the module without an open: a READ is the first the module
// sees of a file. A file that the cache knows only as a placeholder is
// fetched before such a read, so a v3 client never reads its zeros.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <vector>

#include "tests/zylfs/chain.h"
#include "tests/zylfs/nfsclient.h"

namespace {
using namespace zylfstest;

// NFSv3 registers with rpcbind: one is started for the test when none
// answers (and stopped after it); the CTest lock keeps these tests apart.
class ZylfsNfs3 : public ZylfsChain {
 protected:
  void SetUp() override {
    std::string why = GaneshaUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!RpcbindUnavailable().empty() && ::access("/usr/sbin/rpcbind", X_OK) == 0) {
      rpcbind = std::make_unique<Child>(testsupport::ChildOptions{
          .argv = {"/usr/sbin/rpcbind", "-f", "-w"}, .env = testsupport::EnvWith({}), .dir = "/", .stopSignal = SIGTERM});
      WaitFor([] { return RpcbindUnavailable().empty(); }, std::chrono::seconds(10));
    }
    why = RpcbindUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ZylfsChain::SetUp();
  }
  void TearDown() override {
    ZylfsChain::TearDown();
    rpcbind.reset();
  }
  std::unique_ptr<Child> rpcbind;
};

TEST_F(ZylfsNfs3, ReadOfAPlaceholderFetchesIt) {
  const std::string body = Pattern(200000, 11);
  WriteFile(dir + "/onprem/tree/listed.bin", body);
  WriteFile(dir + "/onprem/tree/small.txt", "read over NFSv3\n");
  std::string err = StartGanesha(kBudget, true);
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url3(dir + "/cache/data/tree"), "v3");
  ASSERT_EQ(c.error(), "") << Logs();
  // The listing makes placeholders of the right size; the reads that follow
  // get the on-prem bytes.
  auto names = c.List("/tree");
  ASSERT_TRUE(names) << c.LastError() << Logs();
  EXPECT_EQ(*names, (std::vector<std::string>{"listed.bin", "small.txt"}));
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {{"/tree/listed.bin", body}, {"/tree/small.txt", "read over NFSv3\n"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto got = c.Read(k.path);
    ASSERT_TRUE(got) << c.LastError() << Logs();
    EXPECT_TRUE(*got == k.want) << got->size() << " bytes, first byte " << (got->empty() ? -1 : int((*got)[0]));
  }
  std::string rec = LocalRecord("/tree/listed.bin");
  ASSERT_EQ(rec.size(), 184u);
  EXPECT_EQ(At<std::uint32_t>(rec, 20), 2u);  // CurrentLocation LOCAL
}

// Eight NFSv3 clients read one uncached file at once. Their reads reach the
// module side by side (no open state orders them): one transfer, and every
// client reads the whole on-prem content.
TEST_F(ZylfsNfs3, ConcurrentReadsFetchOnce) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 29 + i / 8192) % 251);
  WriteFile(dir + "/onprem/tree/shared.bin", big);
  std::string err = StartGanesha(kBudget, true);
  ASSERT_TRUE(err.empty()) << err;
  std::string url = ganesha->Url3(dir + "/cache/data/tree");
  {
    NfsClient c(url, "lister");
    ASSERT_EQ(c.error(), "") << Logs();
    ASSERT_TRUE(c.List("/tree")) << c.LastError();
  }
  std::promise<void> go;
  auto start = go.get_future().share();
  std::vector<std::future<std::optional<std::string>>> readers;
  for (int i = 0; i < 8; ++i)
    readers.push_back(std::async(std::launch::async, [&, i]() -> std::optional<std::string> {
      NfsClient c(url, "reader-" + std::to_string(i));
      if (!c.error().empty()) return std::nullopt;
      start.wait();
      return c.Read("/tree/shared.bin");
    }));
  go.set_value();
  for (auto& r : readers) {
    auto body = r.get();
    ASSERT_TRUE(body) << Logs();
    EXPECT_TRUE(*body == big) << body->size() << " bytes";
  }
  int fetches = 0;
  std::istringstream log(ReadFile(dir + "/client.log"));
  for (std::string line; std::getline(log, line);)
    if (line.find("Calling OnpremRpc.Getfile:") != std::string::npos && line.ends_with("/tree/shared.bin offset 0"))
      ++fetches;
  EXPECT_EQ(fetches, 1);
}

// A v3 WRITE is the first the module sees of a file, too. Into a file that
// the cache knows only as a placeholder it lands on the fetched content, and
// a later read, which would otherwise fetch the file over it, returns what
// was written.
TEST_F(ZylfsNfs3, WriteToAPlaceholderIsKept) {
  WriteFile(dir + "/onprem/tree/notes.txt", "on-prem line one\non-prem line two\n");
  std::string err = StartGanesha(kBudget, true);
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url3(dir + "/cache/data/tree"), "v3-writer");
  ASSERT_EQ(c.error(), "") << Logs();
  ASSERT_TRUE(c.List("/tree")) << c.LastError() << Logs();
  ASSERT_TRUE(c.Write("/tree/notes.txt", 8, "LINE")) << c.LastError() << Logs();
  auto got = c.Read("/tree/notes.txt");
  ASSERT_TRUE(got) << c.LastError() << Logs();
  EXPECT_EQ(*got, "on-prem LINE one\non-prem line two\n");
}

// With write-back on, a v3 write reaches the on-prem file without any
// open or close: at the COMMIT, the host's close of its shared descriptor
// or, at the latest, once the file has rested for the retry period.
TEST_F(ZylfsNfs3, WriteReachesTheOnPremFile) {
  WriteFile(dir + "/onprem/tree/notes.txt", "on-prem line one\non-prem line two\n");
  WriteFile(dir + "/cache/meta/tree/zylvanta.dstat", "h");
  std::string err = StartGanesha(kBudget, true, "Download_Enable = true;", "Writeback_Retry_Ms = 500;");
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url3(dir + "/cache/data/tree"), "v3-writeback");
  ASSERT_EQ(c.error(), "") << Logs();
  ASSERT_TRUE(c.List("/tree")) << c.LastError() << Logs();
  ASSERT_TRUE(c.Write("/tree/notes.txt", 8, "LINE")) << c.LastError() << Logs();
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(dir + "/onprem/tree/notes.txt") == "on-prem LINE one\non-prem line two\n";
  }, std::chrono::seconds(30))) << ReadFile(dir + "/onprem/tree/notes.txt") << Logs();
}

}  // namespace
