// NFSv3 reaches the module without an open: a READ is the first the module
// sees of a file. A file that the cache knows only as a placeholder is
// fetched before such a read, so a v3 client never reads its zeros.
#include <gtest/gtest.h>

#include "tests/zylfs/chain.h"
#include "tests/zylfs/nfsclient.h"

namespace {
using namespace zylfstest;

class ZylfsNfs3 : public ZylfsChain {
 protected:
  void SetUp() override {
    std::string why = RpcbindUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ZylfsChain::SetUp();
  }
};

TEST_F(ZylfsNfs3, ReadOfAPlaceholderFetchesIt) {
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(1 + i * 11 % 250);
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
  std::string rec = Record("/tree/listed.bin");
  ASSERT_EQ(rec.size(), 184u);
  EXPECT_EQ(At<std::uint32_t>(rec, 20), 2u);  // CurrentLocation LOCAL
}

}  // namespace
