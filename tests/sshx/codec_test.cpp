// The packet codec, the mpint encoding and the host-key signature form,
// checked against OpenSSL's own encoders.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "pkg/sshx/crypto.h"
#include "pkg/sshx/packet.h"
#include "pkg/sshx/wire.h"

namespace {

using sshx::CipherKind;

std::string Random(std::size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// Packets sealed with each cipher open to the same payloads, fed in pieces,
// while the 32-bit sequence number wraps; a changed byte anywhere in a
// sealed packet is refused.
TEST(CodecTest, RoundTripAcrossSequenceWrap) {
  for (CipherKind k : {CipherKind::None, CipherKind::Aes128Gcm, CipherKind::Chacha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(k));
    std::string key = Random(sshx::CipherKeyLen(k)), iv = Random(sshx::CipherIvLen(k));
    sshx::Sealer s;
    sshx::Opener o;
    s.SetCipher(k, key, iv);
    o.SetCipher(k, key, iv);
    s.set_seq(0xfffffffdu);
    o.set_seq(0xfffffffdu);
    std::vector<std::string> payloads;
    std::string wire;
    for (std::size_t n : {1uz, 5uz, 15uz, 16uz, 17uz, 100uz, 4096uz, 70000uz}) {
      payloads.push_back(Random(n));
      s.Seal(wire, payloads.back().substr(0, n / 2), std::string_view(payloads.back()).substr(n / 2));
    }
    EXPECT_EQ(s.seq(), 5u);
    std::size_t got = 0;
    for (std::size_t at = 0; at < wire.size(); at += 777) {
      o.Append(std::string_view(wire).substr(at, 777));
      std::string_view p;
      sshx::Opener::Status st;
      while ((st = o.Next(p)) == sshx::Opener::Status::Packet) {
        ASSERT_LT(got, payloads.size());
        EXPECT_TRUE(p == payloads[got]) << "packet " << got;
        got++;
      }
      ASSERT_EQ(st, sshx::Opener::Status::NeedMore) << o.error();
    }
    EXPECT_EQ(got, payloads.size());
    EXPECT_EQ(o.seq(), 5u);
    if (k == CipherKind::None) continue;
    // A flipped bit in the length, the body or the tag.
    for (std::size_t pos : {std::size_t{2}, std::size_t{9}, std::size_t{35}}) {
      sshx::Sealer s2;
      sshx::Opener o2;
      s2.SetCipher(k, key, iv);
      o2.SetCipher(k, key, iv);
      std::string one;
      s2.Seal(one, "hello, this is one packet");
      ASSERT_LT(pos, one.size());
      one[pos] ^= 0x01;
      o2.Append(one);
      std::string_view p;
      auto st = o2.Next(p);
      // A changed length may also just ask for more bytes than will come.
      EXPECT_NE(st, sshx::Opener::Status::Packet);
    }
  }
}

// Framing faults of a packet in the clear.
TEST(CodecTest, FramingFaultsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* err;
  };
  auto pkt = [](std::uint32_t len, std::uint8_t pad, std::size_t body) {
    std::string s = sshx::Writer().U32(len).Byte(pad).Take();
    s.append(body, 'x');
    return s;
  };
  std::vector<Case> cases = {
      {"length beyond the limit", pkt(0xfffffff4u, 4, 0), "too large"},
      {"length off the block size", pkt(13, 4, 12), "block size"},
      {"padding under 4", pkt(12, 3, 11), "shorter than 4"},
      {"padding beyond the packet", pkt(12, 200, 11), "beyond the packet"},
      {"padding leaves no message", pkt(12, 11, 11), "beyond the packet"},
  };
  for (const auto& c : cases) {
    sshx::Opener o;
    o.Append(c.bytes);
    std::string_view p;
    EXPECT_EQ(o.Next(p), sshx::Opener::Status::Bad) << c.name;
    EXPECT_NE(o.error().find(c.err), std::string::npos) << c.name << ": " << o.error();
    EXPECT_EQ(o.Next(p), sshx::Opener::Status::Bad) << c.name;
  }
}

// mpint bodies against OpenSSL's MPI form (4-byte length and body).
TEST(CodecTest, MpintMatchesOpenssl) {
  std::vector<std::string> cases = {
      "", std::string("\0", 1), std::string("\0\0\x01", 3), std::string("\x7f"), std::string("\x80"),
      std::string("\0\x80\x01", 3), std::string("\xff\xff"), std::string(32, '\xff'), Random(32),
  };
  for (const auto& c : cases) {
    BIGNUM* b = BN_bin2bn(reinterpret_cast<const unsigned char*>(c.data()), static_cast<int>(c.size()), nullptr);
    std::string mpi(static_cast<std::size_t>(BN_bn2mpi(b, nullptr)), '\0');
    BN_bn2mpi(b, reinterpret_cast<unsigned char*>(mpi.data()));
    BN_free(b);
    EXPECT_EQ(sshx::Writer().MpintFromBytes(c).data(), mpi);
  }
}

// Signatures whose r or s needs a sign byte, and ones whose r or s is
// shorter than 32 bytes, verify with our verifier and with OpenSSL's DER
// verifier fed from the parsed mpints.
TEST(CodecTest, SignatureIntegerForms) {
  auto key = sshx::EcdsaP256Generate();
  ASSERT_TRUE(key);
  auto blob = sshx::EcdsaP256PublicBlob(key->get());
  ASSERT_TRUE(blob);
  bool signByte = false, shortInt = false;
  for (int i = 0; i < 20000 && !(signByte && shortInt); i++) {
    std::string data = Random(32);
    auto sig = sshx::EcdsaP256Sign(key->get(), data);
    ASSERT_TRUE(sig);
    sshx::Reader r(*sig);
    ASSERT_EQ(r.Str(), "ecdsa-sha2-nistp256");
    sshx::Reader in(r.Str());
    std::string_view rs[2] = {in.Str(), in.Str()};
    ASSERT_TRUE(in.done() && r.done());
    bool interesting = false;
    for (auto m : rs) {
      if (m.size() == 33) signByte = interesting = true;
      if (m.size() < 32) shortInt = interesting = true;
    }
    if (!interesting && i % 50) continue;
    EXPECT_FALSE(sshx::EcdsaP256Verify(*blob, data, *sig));
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es,
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(rs[0].data()), static_cast<int>(rs[0].size()), nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(rs[1].data()), static_cast<int>(rs[1].size()), nullptr));
    unsigned char* der = nullptr;
    int dlen = i2d_ECDSA_SIG(es, &der);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key->get());
    EXPECT_EQ(EVP_DigestVerify(md, der, static_cast<std::size_t>(dlen), reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
    // The same signature over other data does not verify.
    EXPECT_TRUE(sshx::EcdsaP256Verify(*blob, data + "x", *sig));
  }
  EXPECT_TRUE(signByte);
  EXPECT_TRUE(shortInt);
}

TEST(CodecTest, ReaderRefusesOverlongStrings) {
  std::string b = sshx::Writer().U32(0xffffffffu).Raw("abc").Take();
  sshx::Reader r(b);
  EXPECT_EQ(r.Str(), "");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.U32(), 0u);
  EXPECT_FALSE(r.ok());
}

}  // namespace
