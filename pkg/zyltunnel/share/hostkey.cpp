#include "pkg/zyltunnel/share/hostkey.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

namespace share {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EncPtr = std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

std::string SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

zerr::Error MarshalError(std::string_view cause) {
  return zerr::Error::Msg(fmt::format("Unable to marshal ECDSA private key: {}", cause));
}

// d (big-endian, 32 bytes) and Q = d·G into an EVP_PKEY.
zerr::Result<PkeyPtr> KeyFromScalar(const EC_GROUP* g, const BIGNUM* d) {
  PointPtr q(EC_POINT_new(g));
  if (!q || !EC_POINT_mul(g, q.get(), d, nullptr, nullptr, nullptr))
    return zerr::Fail(MarshalError(SslError("computing the public point")));
  unsigned char pub[65];
  if (EC_POINT_point2oct(g, q.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) != sizeof pub)
    return zerr::Fail(MarshalError(SslError("encoding the public point")));
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub))
    return zerr::Fail(MarshalError(SslError("building key parameters")));
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PctxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) <= 0)
    return zerr::Fail(MarshalError(SslError("making the key")));
  return PkeyPtr(raw);
}

zerr::Result<std::string> ToPem(EVP_PKEY* key) {
  EncPtr enc(OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR | OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS,
                                           "PEM", "type-specific", nullptr));
  unsigned char* out = nullptr;
  std::size_t len = 0;
  if (!enc || OSSL_ENCODER_CTX_get_num_encoders(enc.get()) == 0 || !OSSL_ENCODER_to_data(enc.get(), &out, &len))
    return zerr::Fail(MarshalError(SslError("PEM encoding")));
  std::string pem(reinterpret_cast<char*>(out), len);
  OPENSSL_clear_free(out, len);
  return pem;
}

void PutString(std::string& out, std::string_view s) {
  auto n = static_cast<std::uint32_t>(s.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(s);
}

}  // namespace

DetermRand::DetermRand(std::string_view seed) {
  unsigned char h[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), h);
  std::memcpy(next_, h, 32);
  for (int i = 1; i < 2048; ++i) {
    SHA512(next_, sizeof next_, h);
    std::memcpy(next_, h, 32);
  }
  OPENSSL_cleanse(h, sizeof h);
}

std::size_t DetermRand::Read(unsigned char* buf, std::size_t n) {
  unsigned char h[SHA512_DIGEST_LENGTH];
  for (std::size_t filled = 0; filled < n;) {
    SHA512(next_, sizeof next_, h);
    std::size_t take = std::min<std::size_t>(32, n - filled);
    std::memcpy(buf + filled, h + 32, take);
    std::memcpy(next_, h, 32);
    filled += take;
  }
  OPENSSL_cleanse(h, sizeof h);
  return n;
}

std::string DeriveScalar(const std::function<void(unsigned char*)>& next) {
  // The group order n of P-256, big-endian.
  static const unsigned char kOrder[32] = {
      0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  static const unsigned char kZero[32] = {};
  unsigned char cand[32];
  // A candidate outside 1..n-1 is dropped and the next read tried.
  for (;;) {
    next(cand);
    if (std::memcmp(cand, kZero, 32) != 0 && std::memcmp(cand, kOrder, 32) < 0) break;
  }
  std::string d(reinterpret_cast<char*>(cand), 32);
  OPENSSL_cleanse(cand, sizeof cand);
  return d;
}

zerr::Result<std::string> GenerateKey(std::string_view seed) {
  if (seed.empty()) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return zerr::Fail(MarshalError(SslError("generating a key")));
    return ToPem(key.get());
  }
  GroupPtr g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!g) return zerr::Fail(MarshalError(SslError("P-256 group")));
  DetermRand rnd(seed);
  auto scalar = DeriveScalar([&](unsigned char* b) { rnd.Read(b, 32); });
  BnPtr d(BN_secure_new());
  if (!d || !BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), 32, d.get()))
    return zerr::Fail(MarshalError(SslError("reading the scalar")));
  OPENSSL_cleanse(scalar.data(), scalar.size());
  auto key = KeyFromScalar(g.get(), d.get());
  if (!key) return zerr::Fail(key.error());
  return ToPem(key->get());
}

zerr::Result<std::string> PublicPointFromPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return zerr::Fail(zerr::Error::Msg(SslError("reading the private key")));
  char group[64] = {};
  std::size_t glen = 0;
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      !EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) ||
      std::string_view(group, glen) != SN_X9_62_prime256v1)
    return zerr::Fail(zerr::Error::Msg("not a P-256 key"));
  unsigned char pub[65];
  std::size_t plen = 0;
  EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                 OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED);
  if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &plen) || plen != 65)
    return zerr::Fail(zerr::Error::Msg(SslError("reading the public point")));
  return std::string(reinterpret_cast<char*>(pub), plen);
}

std::string EcdsaKeyBlob(std::string_view q) {
  std::string blob;
  blob.reserve(4 + 19 + 4 + 8 + 4 + q.size());
  PutString(blob, "ecdsa-sha2-nistp256");
  PutString(blob, "nistp256");
  PutString(blob, q);
  return blob;
}

std::string FingerprintKey(std::string_view q) {
  auto blob = EcdsaKeyBlob(q);
  unsigned char md[16];
  unsigned int len = 0;
  EVP_Digest(blob.data(), blob.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  out.reserve(47);
  for (unsigned i = 0; i < 16; ++i) {
    if (i) out.push_back(':');
    out += fmt::format("{:02x}", md[i]);
  }
  return out;
}

}  // namespace share
