// Comparison of secrets (pairing strings, passwords) in a time that tells an
// observer neither where two texts first differ nor how long the stored one
// is. Safe from any thread.
#pragma once

#include <string_view>

namespace zsecret {

// Whether a and b hold the same bytes. Both are hashed (SHA-256) and the
// digests compared with CRYPTO_memcmp, so the time taken depends on the
// lengths of the inputs only through the hashing of each.
bool Equal(std::string_view a, std::string_view b);

}  // namespace zsecret
