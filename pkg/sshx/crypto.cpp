#include "pkg/sshx/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <cstdio>

#include "pkg/sshx/wire.h"

namespace sshx {
namespace {

constexpr std::string_view kKeyType = "ecdsa-sha2-nistp256";
constexpr std::string_view kCurve = "nistp256";

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(BIGNUM* b) const { BN_free(b); }
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, CtxFree>;

std::string BnBytes(const BIGNUM* b) {
  std::string s(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
  return s;
}

}  // namespace

std::string OpensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + (e ? buf : "failed");
}

SharedPkey Share(Pkey k) { return SharedPkey(k.release(), EVP_PKEY_free); }

std::string Sha256(std::initializer_list<std::string_view> parts) {
  Own<EVP_MD_CTX> c(EVP_MD_CTX_new());
  EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(c.get(), p.data(), p.size());
  std::string out(32, '\0');
  unsigned n = 0;
  EVP_DigestFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n);
  return out;
}

zerr::Result<X25519Pair> X25519Make(std::string_view priv) {
  Pkey k;
  if (priv.empty()) {
    Own<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!c || EVP_PKEY_keygen_init(c.get()) <= 0 || EVP_PKEY_keygen(c.get(), &raw) <= 0)
      return zerr::Fail(zerr::Error::Msg(OpensslError("x25519 keygen")));
    k.reset(raw);
  } else {
    if (priv.size() != 32) return zerr::Fail(zerr::Error::Msg("x25519: private key must be 32 bytes"));
    k.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(priv.data()), 32));
    if (!k) return zerr::Fail(zerr::Error::Msg(OpensslError("x25519 key")));
  }
  X25519Pair p;
  p.priv.resize(32);
  p.pub.resize(32);
  std::size_t n = 32, m = 32;
  if (EVP_PKEY_get_raw_private_key(k.get(), reinterpret_cast<unsigned char*>(p.priv.data()), &n) <= 0 ||
      EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(p.pub.data()), &m) <= 0 || n != 32 ||
      m != 32)
    return zerr::Fail(zerr::Error::Msg(OpensslError("x25519 raw key")));
  return p;
}

zerr::Result<std::string> X25519Shared(std::string_view priv, std::string_view peerPub) {
  if (priv.size() != 32 || peerPub.size() != 32)
    return zerr::Fail(zerr::Error::Msg("x25519: public key must be 32 bytes"));
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(priv.data()), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(peerPub.data()), 32));
  if (!mine || !peer) return zerr::Fail(zerr::Error::Msg(OpensslError("x25519 key")));
  Own<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new(mine.get(), nullptr));
  std::string out(32, '\0');
  std::size_t n = 32;
  if (!c || EVP_PKEY_derive_init(c.get()) <= 0 || EVP_PKEY_derive_set_peer(c.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n) <= 0 || n != 32)
    return zerr::Fail(zerr::Error::Msg(OpensslError("x25519 derive")));
  unsigned char acc = 0;
  for (char ch : out) acc |= static_cast<unsigned char>(ch);
  if (acc == 0) return zerr::Fail(zerr::Error::Msg("x25519: shared secret is zero"));
  return out;
}

zerr::Result<std::string> EcdsaP256PublicBlob(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
    return zerr::Fail(zerr::Error::Msg("host key is not an ECDSA key"));
  char group[64] = {};
  std::size_t glen = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) <= 0 ||
      std::string_view(group) != "prime256v1")
    return zerr::Fail(zerr::Error::Msg("host key is not on P-256"));
  unsigned char pt[65];
  std::size_t plen = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pt, sizeof pt, &plen) <= 0)
    return zerr::Fail(zerr::Error::Msg(OpensslError("host key point")));
  std::string point(reinterpret_cast<const char*>(pt), plen);
  if (plen == 33) {
    // Some keys carry the compressed form by default: ask for the full one.
    Own<BIGNUM> x, y;
    BIGNUM* bx = nullptr;
    BIGNUM* by = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &bx) <= 0 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &by) <= 0)
      return zerr::Fail(zerr::Error::Msg(OpensslError("host key point")));
    x.reset(bx);
    y.reset(by);
    point.assign(1, '\x04');
    std::string xs(32, '\0'), ys(32, '\0');
    BN_bn2binpad(bx, reinterpret_cast<unsigned char*>(xs.data()), 32);
    BN_bn2binpad(by, reinterpret_cast<unsigned char*>(ys.data()), 32);
    point += xs + ys;
  }
  if (point.size() != 65 || point[0] != 4) return zerr::Fail(zerr::Error::Msg("host key point is not uncompressed"));
  return Writer().Str(kKeyType).Str(kCurve).Str(point).Take();
}

zerr::Result<Pkey> EcdsaP256FromBlob(std::string_view blob) {
  Reader r(blob);
  std::string_view type = r.Str(), curve = r.Str(), point = r.Str();
  if (!r.done() || type != kKeyType || curve != kCurve || point.size() != 65 || point[0] != 4)
    return zerr::Fail(zerr::Error::Msg("malformed ecdsa-sha2-nistp256 key"));
  Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  Own<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Own<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !c || EVP_PKEY_fromdata_init(c.get()) <= 0 ||
      EVP_PKEY_fromdata(c.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return zerr::Fail(zerr::Error::Msg(OpensslError("ecdsa public key")));
  Pkey k(raw);
  // fromdata does not check that the point lies on the curve.
  Own<EVP_PKEY_CTX> chk(EVP_PKEY_CTX_new(k.get(), nullptr));
  if (!chk || EVP_PKEY_public_check(chk.get()) != 1)
    return zerr::Fail(zerr::Error::Msg("ecdsa public key is not on the curve"));
  return k;
}

zerr::Result<Pkey> EcdsaP256Generate() {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (!raw) return zerr::Fail(zerr::Error::Msg(OpensslError("ecdsa keygen")));
  return Pkey(raw);
}

zerr::Result<std::string> EcdsaP256Sign(EVP_PKEY* key, std::string_view data) {
  Own<EVP_MD_CTX> c(EVP_MD_CTX_new());
  std::size_t n = 0;
  if (!c || EVP_DigestSignInit(c.get(), nullptr, EVP_sha256(), nullptr, key) <= 0 ||
      EVP_DigestSign(c.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) <= 0)
    return zerr::Fail(zerr::Error::Msg(OpensslError("ecdsa sign")));
  std::string der(n, '\0');
  if (EVP_DigestSign(c.get(), reinterpret_cast<unsigned char*>(der.data()), &n,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) <= 0)
    return zerr::Fail(zerr::Error::Msg(OpensslError("ecdsa sign")));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Own<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n)));
  if (!sig) return zerr::Fail(zerr::Error::Msg(OpensslError("ecdsa signature")));
  std::string inner = Writer()
                          .MpintFromBytes(BnBytes(ECDSA_SIG_get0_r(sig.get())))
                          .MpintFromBytes(BnBytes(ECDSA_SIG_get0_s(sig.get())))
                          .Take();
  return Writer().Str(kKeyType).Str(inner).Take();
}

zerr::Error EcdsaP256Verify(std::string_view keyBlob, std::string_view data, std::string_view sigBlob) {
  auto key = EcdsaP256FromBlob(keyBlob);
  if (!key) return key.error();
  Reader r(sigBlob);
  std::string_view type = r.Str(), inner = r.Str();
  if (!r.done() || type != kKeyType) return zerr::Error::Msg("malformed host key signature");
  Reader ri(inner);
  std::string_view rb = ri.Str(), sb = ri.Str();
  // Positive mpints of at most 256 bits (plus the sign byte).
  auto goodMpint = [](std::string_view m) {
    if (m.empty() || m.size() > 33 || (static_cast<std::uint8_t>(m[0]) & 0x80)) return false;
    if (m[0] == 0 && (m.size() < 2 || !(static_cast<std::uint8_t>(m[1]) & 0x80))) return false;
    return true;
  };
  if (!ri.done() || !goodMpint(rb) || !goodMpint(sb)) return zerr::Error::Msg("malformed host key signature");
  Own<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* br = BN_bin2bn(reinterpret_cast<const unsigned char*>(rb.data()), static_cast<int>(rb.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(reinterpret_cast<const unsigned char*>(sb.data()), static_cast<int>(sb.size()), nullptr);
  if (!sig || !br || !bs || ECDSA_SIG_set0(sig.get(), br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    return zerr::Error::Msg(OpensslError("ecdsa signature"));
  }
  unsigned char* der = nullptr;
  int dlen = i2d_ECDSA_SIG(sig.get(), &der);
  if (dlen <= 0) return zerr::Error::Msg(OpensslError("ecdsa signature"));
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> derOwn(der, [](unsigned char* p) { OPENSSL_free(p); });
  Own<EVP_MD_CTX> c(EVP_MD_CTX_new());
  if (!c || EVP_DigestVerifyInit(c.get(), nullptr, EVP_sha256(), nullptr, key->get()) <= 0)
    return zerr::Error::Msg(OpensslError("ecdsa verify"));
  int rc = EVP_DigestVerify(c.get(), der, static_cast<std::size_t>(dlen),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  ERR_clear_error();
  if (rc != 1) return zerr::Error::Msg("host key signature does not verify");
  return {};
}

std::string Md5Fingerprint(std::string_view keyBlob) {
  unsigned char md[16];
  unsigned n = 0;
  EVP_Digest(keyBlob.data(), keyBlob.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  char b[4];
  for (int i = 0; i < 16; i++) {
    std::snprintf(b, sizeof b, i ? ":%02x" : "%02x", md[i]);
    out += b;
  }
  return out;
}

}  // namespace sshx
