// The tunnel server's host key: an ECDSA P-256 key drawn from a seed (the
// same seed gives the same key on every host and every start) or at random,
// and the fingerprint by which clients recognise it.
//
// Plain functions over OpenSSL 3; no shared state, callable from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/util/zerr/error.h"

namespace share {

// A deterministic byte source: a SHA-512 chain started from the seed.
// Every Read starts a new 32-byte block; bytes of a block one Read does not
// use are dropped, so two reads of 16 bytes differ from one read of 32.
class DetermRand {
 public:
  explicit DetermRand(std::string_view seed);
  // Fills the whole buffer; cannot fail.
  std::size_t Read(unsigned char* buf, std::size_t n);

 private:
  unsigned char next_[32];
};

// The private scalar d drawn from a source of 32-byte candidates: the first
// candidate with 1 <= d <= n-1 (n the P-256 group order), big-endian.
std::string DeriveScalar(const std::function<void(unsigned char* block32)>& next);

// The private key as PEM ("EC PRIVATE KEY", SEC 1 DER). An empty seed draws
// a fresh key from the system's secure source. Error: "Unable to marshal
// ECDSA private key: <cause>".
zerr::Result<std::string> GenerateKey(std::string_view seed);

// The public point Q (65 bytes, uncompressed) of a P-256 private key in PEM.
zerr::Result<std::string> PublicPointFromPem(std::string_view pem);

// The SSH wire form of an ecdsa-sha2-nistp256 public key: string
// "ecdsa-sha2-nistp256", string "nistp256", string Q (uncompressed).
std::string EcdsaKeyBlob(std::string_view q);

// MD5 of the key blob as 16 lower-case hex pairs joined by ":" (47 characters).
std::string FingerprintKey(std::string_view q);

}  // namespace share
