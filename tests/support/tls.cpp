#include "tests/support/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {
namespace {

EVP_PKEY* NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("EVP_EC_gen failed");
  return k;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ex) throw std::runtime_error("extension failed");
  X509_add_ext(cert, ex, -1);
  X509_EXTENSION_free(ex);
}

X509* MakeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, bool ca, long serial) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 30);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : c;
  if (ca) {
    AddExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c, iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(c, iss, NID_ext_key_usage, "serverAuth,clientAuth");
    AddExt(c, iss, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  AddExt(c, iss, NID_subject_key_identifier, "hash");
  if (!X509_sign(c, signer, EVP_sha256())) throw std::runtime_error("X509_sign failed");
  return c;
}

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestPki MakeTestPki(const std::string& dir) {
  TestPki p{dir, dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  EVP_PKEY* caKey = NewKey();
  X509* ca = MakeCert(caKey, caKey, nullptr, "Zylvanta Test CA", true, 1);
  EVP_PKEY* key = NewKey();
  X509* cert = MakeCert(key, caKey, ca, "localhost", false, 2);
  WritePem(p.caFile, ca, nullptr);
  WritePem(p.certFile, cert, nullptr);
  WritePem(p.keyFile, nullptr, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
  return p;
}

}  // namespace testsupport
