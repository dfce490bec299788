#include "pkg/util/zsecret/zsecret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace zsecret {

namespace {

// A failed digest leaves the buffer as it was: the two sides then start
// from different fills, so a failure never reads as a match.
void digest(std::string_view s, unsigned char (&md)[EVP_MAX_MD_SIZE]) {
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
}

}  // namespace

bool Equal(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE] = {0}, db[EVP_MAX_MD_SIZE] = {1};
  digest(a, da);
  digest(b, db);
  int same = CRYPTO_memcmp(da, db, 32) == 0;
  return (same & static_cast<int>(a.size() == b.size())) != 0;
}

}  // namespace zsecret
