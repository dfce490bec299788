// Sealing short texts with AES-192-GCM. A sealed text is the standard base64
// encoding of nonce (12 bytes) || ciphertext || tag (16 bytes); no
// additional authenticated data is used.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/util/zerr/error.h"

namespace encrypt {

inline constexpr std::size_t kKeySize = 24;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Where the deployment puts the key: the key itself (24 bytes) in
// ZYLVANTA_ZYLE_KEY, or the path of a file that holds it in
// ZYLVANTA_ZYLE_KEY_FILE. The file must be a regular file of the calling user
// that nobody else may read or write; it holds the 24 key bytes, optionally
// followed by one line feed.
inline constexpr const char* kKeyEnv = "ZYLVANTA_ZYLE_KEY";
inline constexpr const char* kKeyFileEnv = "ZYLVANTA_ZYLE_KEY_FILE";

// Key bytes that are overwritten when they go out of scope.
class Key {
 public:
  Key() = default;
  explicit Key(std::string bytes) : bytes_(std::move(bytes)) {}
  Key(Key&& o) noexcept : bytes_(std::move(o.bytes_)) { o.Wipe(); }
  Key& operator=(Key&& o) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { Wipe(); }

  std::string_view bytes() const { return bytes_; }

 private:
  void Wipe();
  std::string bytes_;
};

// Reads the key as the environment configures it (see kKeyEnv). A missing
// setting, an unsafe key file or a key that is not 24 bytes is an error whose
// text says what to fix; the text never contains key bytes.
zerr::Result<Key> LoadKey();

// Reads a key file, refusing one that others may read or write.
zerr::Result<Key> ReadKeyFile(const std::string& path);

// Seals text under a 24-byte key with a fresh random nonce.
zerr::Result<std::string> Encrypt(std::string_view text, std::string_view key);
// Opens a sealed text; a changed or truncated text is refused.
zerr::Result<std::string> Decrypt(std::string_view sealed, std::string_view key);

// Standard base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Strict about the alphabet and the padding; line ends are skipped.
zerr::Result<std::string> Base64Decode(std::string_view text);

}  // namespace encrypt
