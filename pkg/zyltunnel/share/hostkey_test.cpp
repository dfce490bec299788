#include "pkg/zyltunnel/share/hostkey.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace share {
namespace {

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::string ReadHex(DetermRand& r, std::size_t n) {
  std::string buf(n, '\0');
  EXPECT_EQ(r.Read(reinterpret_cast<unsigned char*>(buf.data()), n), n);
  return Hex(reinterpret_cast<unsigned char*>(buf.data()), n);
}

// Expected values computed with Python's hashlib from the chain's
// definition (SHA-512, 2048 start rounds, 32-byte blocks).
TEST(DeterministicSource, KnownAnswers) {
  const std::string block1 = "35f38a915d17205511322975d805a344ab86d8861b4b2709833c3990b07e30ef";
  const std::string block2 = "a45afd1ea323fce5617be383e1833ab5dad15a2d13736ba2f31ad863bd15db38";
  {
    DetermRand r("zyltunnel");
    EXPECT_EQ(ReadHex(r, 32), block1);
    EXPECT_EQ(ReadHex(r, 32), block2);
  }
  {
    // Every read starts a new block: two reads of 16 take the first half of
    // two blocks.
    DetermRand r("zyltunnel");
    EXPECT_EQ(ReadHex(r, 16), block1.substr(0, 32));
    EXPECT_EQ(ReadHex(r, 16), block2.substr(0, 32));
  }
  {
    DetermRand r("zyltunnel");
    EXPECT_EQ(ReadHex(r, 40), block1 + block2.substr(0, 16));
  }
  {
    DetermRand r("x");
    EXPECT_EQ(ReadHex(r, 32), "4512814a8f2ee3a31b717a614c4e13b1452db26e6d1c8121a316b54576fc3b89");
  }
}

TEST(DeterministicSource, CandidatesOutsideTheGroupAreSkipped) {
  const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  auto fromHex = [](const std::string& h) {
    std::string b;
    for (std::size_t i = 0; i < h.size(); i += 2) b.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
  };
  const std::string nMinus1 = order.substr(0, 62) + "50";
  // 0, n, 2^256-1 are refused; n-1 is the largest accepted; 1 the smallest.
  struct Case {
    std::vector<std::string> candidates;
    std::string want;
  } cases[] = {
      {{std::string(64, '0'), order, std::string(64, 'f'), nMinus1}, nMinus1},
      {{std::string(63, '0') + "1"}, std::string(63, '0') + "1"},
      {{order, std::string(64, '0'), std::string(63, '0') + "2"}, std::string(63, '0') + "2"},
  };
  for (const auto& c : cases) {
    std::size_t at = 0;
    auto d = DeriveScalar([&](unsigned char* b) {
      ASSERT_LT(at, c.candidates.size());
      auto bytes = fromHex(c.candidates[at++]);
      std::copy(bytes.begin(), bytes.end(), b);
    });
    EXPECT_EQ(Hex(reinterpret_cast<const unsigned char*>(d.data()), d.size()), c.want);
    EXPECT_EQ(at, c.candidates.size());
  }
}

struct Pkey {
  EVP_PKEY* p = nullptr;
  ~Pkey() { EVP_PKEY_free(p); }
};

void LoadPem(const std::string& pem, Pkey& out) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  out.p = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(out.p, nullptr);
}

TEST(HostKey, SeededKeyIsTheFirstGoodCandidateAndAConsistentPair) {
  auto pem = GenerateKey("zyltunnel");
  ASSERT_TRUE(pem) << pem.error().text();
  EXPECT_TRUE(pem->starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << *pem;
  EXPECT_EQ(*GenerateKey("zyltunnel"), *pem);

  Pkey key;
  LoadPem(*pem, key);
  BIGNUM* d = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(key.p, OSSL_PKEY_PARAM_PRIV_KEY, &d));
  char* dhex = BN_bn2hex(d);
  std::string got(dhex);
  OPENSSL_free(dhex);
  BN_free(d);
  for (auto& ch : got) ch = static_cast<char>(std::tolower(ch));
  EXPECT_EQ(got, "35f38a915d17205511322975d805a344ab86d8861b4b2709833c3990b07e30ef");
  // The full check includes the pair test: the stored Q is d times G.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.p, nullptr);
  EXPECT_EQ(EVP_PKEY_check(ctx), 1);
  EVP_PKEY_CTX_free(ctx);
}

TEST(HostKey, SeedsAndRandomKeys) {
  std::set<std::string> fps;
  for (std::string seed : {std::string("a"), std::string("b"), std::string("zyltunnel"), std::string("zyltunnem"),
                           std::string(8192, 's')}) {
    auto pem = GenerateKey(seed);
    ASSERT_TRUE(pem);
    auto q = PublicPointFromPem(*pem);
    ASSERT_TRUE(q) << q.error().text();
    EXPECT_EQ(FingerprintKey(*q), FingerprintKey(*PublicPointFromPem(*GenerateKey(seed))));
    fps.insert(FingerprintKey(*q));
  }
  EXPECT_EQ(fps.size(), 5u);
  auto r1 = GenerateKey(""), r2 = GenerateKey("");
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(FingerprintKey(*PublicPointFromPem(*r1)), FingerprintKey(*PublicPointFromPem(*r2)));
  EXPECT_TRUE(r1->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
}

TEST(HostKey, FingerprintMatchesSshKeygen) {
  if (::access("/usr/bin/ssh-keygen", X_OK) != 0) GTEST_SKIP() << "ssh-keygen not installed (openssh-client)";
  const std::regex fpLine(R"(^256 MD5:([0-9a-f:]{47}) .*\(ECDSA\)\s*$)");
  for (std::string seed : {"zyltunnel", "another seed", ""}) {
    SCOPED_TRACE(seed);
    auto pem = GenerateKey(seed);
    ASSERT_TRUE(pem);
    char path[] = "/tmp/zylkeyXXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, pem->data(), pem->size()), static_cast<ssize_t>(pem->size()));
    ::close(fd);
    std::string cmd = std::string("ssh-keygen -l -E md5 -f ") + path + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    ::unlink(path);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, fpLine)) << out;
    auto fp = FingerprintKey(*PublicPointFromPem(*pem));
    EXPECT_EQ(fp.size(), 47u);
    EXPECT_EQ(fp, m[1].str());
  }
}

}  // namespace
}  // namespace share
