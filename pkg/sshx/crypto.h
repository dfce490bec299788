// The cryptography of the SSH layer, on OpenSSL 3: SHA-256, X25519, ECDSA
// P-256 host keys in SSH wire form, and the host-key fingerprint.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/zerr/error.h"

namespace sshx {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
// A host key shared by every connection that uses it (OpenSSL keys are
// safe to use from several threads once built).
using SharedPkey = std::shared_ptr<EVP_PKEY>;
SharedPkey Share(Pkey k);

std::string Sha256(std::initializer_list<std::string_view> parts);

// X25519: a key pair from 32 private bytes (random when priv is empty).
struct X25519Pair {
  std::string priv;
  std::string pub;
};
zerr::Result<X25519Pair> X25519Make(std::string_view priv = {});
// The shared secret (32 bytes); an all-zero result is refused.
zerr::Result<std::string> X25519Shared(std::string_view priv, std::string_view peerPub);

// The SSH wire form of an ECDSA P-256 public key: string
// "ecdsa-sha2-nistp256", string "nistp256", string Q (uncompressed point).
zerr::Result<std::string> EcdsaP256PublicBlob(EVP_PKEY* key);
// A public key from that wire form.
zerr::Result<Pkey> EcdsaP256FromBlob(std::string_view blob);
// A generated P-256 key (tests and throwaway servers).
zerr::Result<Pkey> EcdsaP256Generate();
// The SSH signature blob over data: string "ecdsa-sha2-nistp256",
// string (mpint r, mpint s), the digest SHA-256.
zerr::Result<std::string> EcdsaP256Sign(EVP_PKEY* key, std::string_view data);
// Checks an SSH signature blob over data against a public key blob.
zerr::Error EcdsaP256Verify(std::string_view keyBlob, std::string_view data, std::string_view sigBlob);

// MD5 over a wire key, as 16 "%02x" pairs joined by ":" (47 characters).
std::string Md5Fingerprint(std::string_view keyBlob);

// The last OpenSSL error as text.
std::string OpensslError(std::string_view what);

}  // namespace sshx
