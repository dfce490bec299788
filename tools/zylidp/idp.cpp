#include "tools/zylidp/idp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "pkg/idtoken/jwt.h"

namespace fs = std::filesystem;

namespace zylidp {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

zerr::Error fail(std::string t) { return zerr::Error::Msg(std::move(t)); }

bool addExt(X509* c, X509* issuer, int nid, const char* v) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, c, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v);
  if (!ex) return false;
  X509_add_ext(c, ex, -1);
  X509_EXTENSION_free(ex);
  return true;
}

// kind: 0 CA, 1 TLS server, 2 signing certificate.
Cert makeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const std::string& cn, int kind, long serial) {
  Cert c(X509_new(), X509_free);
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600L * 24 * 365);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c.get();
  bool ok = true;
  if (kind == 0) {
    ok = addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE") &&
         addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE") &&
         addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    if (ok && kind == 1)
      ok = addExt(c.get(), iss, NID_ext_key_usage, "serverAuth") &&
           addExt(c.get(), iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  ok = ok && addExt(c.get(), iss, NID_subject_key_identifier, "hash") &&
       X509_sign(c.get(), signer, EVP_sha256()) > 0;
  if (!ok) c.reset();
  return c;
}

zerr::Error writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return zerr::Error::Path("open", path, errno);
  if (key) ::fchmod(fileno(f), 0600);
  bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  return ok ? zerr::Error{} : fail("cannot write " + path);
}

Key readKey(const std::string& path) {
  Key k(nullptr, EVP_PKEY_free);
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    k.reset(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  return k;
}

Cert readCert(const std::string& path) {
  Cert c(nullptr, X509_free);
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    c.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  return c;
}

std::string der(X509* c) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(c, &buf);
  std::string out(reinterpret_cast<char*>(buf), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(buf);
  return out;
}

std::string stdBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string bnBytes(EVP_PKEY* k, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, param, &bn) != 1) return "";
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

const EVP_MD* mdOf(const std::string& alg) {
  if (alg.ends_with("256")) return EVP_sha256();
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return nullptr;
}

}  // namespace

zerr::Error EnsureMaterial(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir + "/keys", ec);
  if (ec) return fail("mkdir " + dir + ": " + ec.message());
  std::string caPem = dir + "/ca.pem", caKeyPath = dir + "/ca.key";
  if (!fs::exists(caPem) || !fs::exists(caKeyPath)) {
    Key k(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Cert c = k ? makeCert(k.get(), k.get(), nullptr, "Zylvanta Local IdP Test CA", 0, 1) : Cert(nullptr, X509_free);
    if (!c) return fail("cannot make the test CA");
    if (auto e = writePem(caKeyPath, nullptr, k.get())) return e;
    if (auto e = writePem(caPem, c.get(), nullptr)) return e;
    fs::remove(dir + "/tls.pem", ec);  // issued by an older CA
  }
  Key caKey = readKey(caKeyPath);
  Cert ca = readCert(caPem);
  if (!caKey || !ca) return fail("cannot read the test CA under " + dir);
  if (!fs::exists(dir + "/tls.pem") || !fs::exists(dir + "/tls.key")) {
    Key k(EVP_EC_gen("P-256"), EVP_PKEY_free);
    Cert c = makeCert(k.get(), caKey.get(), ca.get(), "localhost", 1, 2);
    if (!c) return fail("cannot make the TLS certificate");
    if (auto e = writePem(dir + "/tls.key", nullptr, k.get())) return e;
    if (auto e = writePem(dir + "/tls.pem", c.get(), nullptr)) return e;
  }
  long serial = 10;
  for (const auto& kid : kAllKids) {
    std::string base = dir + "/keys/" + kid;
    ++serial;
    if (fs::exists(base + ".pem") && fs::exists(base + ".key")) continue;
    Key k(EVP_RSA_gen(2048), EVP_PKEY_free);
    Cert c = k ? makeCert(k.get(), caKey.get(), ca.get(), "signing " + kid, 2, serial) : Cert(nullptr, X509_free);
    if (!c) return fail("cannot make signing key " + kid);
    if (auto e = writePem(base + ".key", nullptr, k.get())) return e;
    if (auto e = writePem(base + ".pem", c.get(), nullptr)) return e;
  }
  return {};
}

zerr::Result<std::string> JwksDocument(const std::string& dir) {
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& kid : kPublishedKids) {
    Cert c = readCert(dir + "/keys/" + kid + ".pem");
    if (!c) return std::unexpected(fail("cannot read the certificate of " + kid));
    EVP_PKEY* pub = X509_get0_pubkey(c.get());
    keys.push_back({{"alg", "RS256"},
                    {"kty", "RSA"},
                    {"use", "sig"},
                    {"n", idtoken::Base64UrlEncode(bnBytes(pub, "n"))},
                    {"e", idtoken::Base64UrlEncode(bnBytes(pub, "e"))},
                    {"kid", kid},
                    {"x5t", ""},
                    {"x5c", {stdBase64(der(c.get()))}}});
  }
  return nlohmann::json{{"keys", keys}}.dump();
}

zerr::Result<std::string> Mint(const std::string& dir, const MintOptions& o) {
  nlohmann::json header = {{"alg", o.alg}, {"typ", "JWT"}};
  if (!o.kid.empty()) header["kid"] = o.kid;
  nlohmann::json claims = nlohmann::json::object();
  if (o.iss) claims["iss"] = *o.iss;
  if (o.sub) claims["sub"] = *o.sub;
  if (o.aud.size() == 1) claims["aud"] = o.aud[0];
  else if (!o.aud.empty()) claims["aud"] = o.aud;
  if (o.iat) claims["iat"] = *o.iat;
  if (o.nbf) claims["nbf"] = *o.nbf;
  if (o.exp) claims["exp"] = *o.exp;
  for (const auto& [k, v] : o.claims.items()) claims[k] = v;

  std::string input = idtoken::Base64UrlEncode(header.dump()) + "." + idtoken::Base64UrlEncode(claims.dump());
  std::string keyName = o.signWith.empty() ? o.kid : o.signWith;
  const EVP_MD* md = mdOf(o.alg);
  if (!md) return std::unexpected(fail("unsupported algorithm " + o.alg));
  std::string sig;
  if (o.alg.starts_with("HS")) {
    // The secret a confused verifier would use: the published certificate.
    Cert c = readCert(dir + "/keys/" + keyName + ".pem");
    if (!c) return std::unexpected(fail("no certificate " + keyName));
    std::string secret = "-----BEGIN CERTIFICATE-----\n" + stdBase64(der(c.get())) + "\n-----END CERTIFICATE-----";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    sig.assign(reinterpret_cast<char*>(mac), len);
  } else if (o.alg.starts_with("RS") || o.alg.starts_with("PS")) {
    Key k = readKey(dir + "/keys/" + keyName + ".key");
    if (!k) return std::unexpected(fail("no signing key " + keyName));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    size_t len = 0;
    bool ok = EVP_DigestSignInit(ctx, &pctx, md, nullptr, k.get()) == 1;
    if (ok && o.alg.starts_with("PS"))
      ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
    ok = ok && EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    sig.resize(len);
    ok = ok && EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                              reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return std::unexpected(fail("signing failed"));
    sig.resize(len);
  } else {
    return std::unexpected(fail("unsupported algorithm " + o.alg));
  }
  return input + "." + idtoken::Base64UrlEncode(sig);
}

std::optional<std::int64_t> ParseTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  if (text[0] == '+' || text[0] == '-') {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return now.count() + v;
  }
  return v;
}

}  // namespace zylidp
