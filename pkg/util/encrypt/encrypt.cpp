#include "pkg/util/encrypt/encrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace encrypt {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

zerr::Error checkKeySize(std::string_view key) {
  if (key.size() != kKeySize) {
    return zerr::Error::Msg(fmt::format("invalid key size {}: the key must be {} bytes", key.size(), kKeySize));
  }
  return {};
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Key& Key::operator=(Key&& o) noexcept {
  if (this != &o) {
    Wipe();
    bytes_ = std::move(o.bytes_);
    o.Wipe();
  }
  return *this;
}

void Key::Wipe() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

zerr::Result<Key> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return zerr::Fail(zerr::Error::Path("open", path, errno).Wrap("key file"));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return zerr::Fail(zerr::Error::Path("stat", path, err).Wrap("key file"));
  }
  auto refuse = [&](std::string why) {
    ::close(fd);
    return zerr::Fail(zerr::Error::Msg(fmt::format("key file {}: {}", path, why)));
  };
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("not owned by the user that runs the program");
  if ((st.st_mode & 077) != 0) {
    return refuse(fmt::format("mode {:04o} lets others at it; it must be readable only by its owner (0600 or 0400)",
                              st.st_mode & 07777));
  }
  // One read of at most one byte more than a key with its line end: a
  // longer file is wrong anyway.
  char buf[kKeySize + 2];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return zerr::Fail(zerr::Error::Path("read", path, err).Wrap("key file"));
  auto len = static_cast<std::size_t>(n);
  if (len == kKeySize + 1 && buf[kKeySize] == '\n') len = kKeySize;
  Key key(std::string(buf, len));
  OPENSSL_cleanse(buf, sizeof buf);
  if (len != kKeySize) {
    return zerr::Fail(zerr::Error::Msg(
        fmt::format("key file {}: the key must be {} bytes (optionally followed by a line feed)", path, kKeySize)));
  }
  return key;
}

zerr::Result<Key> LoadKey() {
  const char* inline_key = std::getenv(kKeyEnv);
  const char* key_file = std::getenv(kKeyFileEnv);
  const bool haveKey = inline_key != nullptr && *inline_key != '\0';
  const bool haveFile = key_file != nullptr && *key_file != '\0';
  if (haveKey && haveFile) {
    return zerr::Fail(zerr::Error::Msg(fmt::format("both {} and {} are set; set only one", kKeyEnv, kKeyFileEnv)));
  }
  if (haveFile) return ReadKeyFile(key_file);
  if (!haveKey) {
    return zerr::Fail(zerr::Error::Msg(fmt::format(
        "no key configured: set {} to the {}-byte key or {} to a file that holds it", kKeyEnv, kKeySize, kKeyFileEnv)));
  }
  Key key{std::string(inline_key)};
  if (key.bytes().size() != kKeySize) {
    return zerr::Fail(
        zerr::Error::Msg(fmt::format("{} must hold {} bytes, not {}", kKeyEnv, kKeySize, key.bytes().size())));
  }
  return key;
}

zerr::Result<std::string> Encrypt(std::string_view text, std::string_view key) {
  if (auto err = checkKeySize(key)) return zerr::Fail(err);
  std::string sealed(kNonceSize + text.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (RAND_bytes(out, static_cast<int>(kNonceSize)) != 1) {
    return zerr::Fail(zerr::Error::Msg("could not read the secure random source"));
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_192_gcm(), nullptr, u8(key), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &n, u8(text), static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + kNonceSize + text.size()) != 1) {
    return zerr::Fail(zerr::Error::Msg("cipher failure"));
  }
  return Base64Encode(sealed);
}

zerr::Result<std::string> Decrypt(std::string_view sealedText, std::string_view key) {
  auto raw = Base64Decode(sealedText);
  if (!raw) return zerr::Fail(raw.error());
  if (auto err = checkKeySize(key)) return zerr::Fail(err);
  if (raw->size() < kNonceSize + kTagSize) {
    return zerr::Fail(zerr::Error::Msg(fmt::format("sealed text too short: {} bytes, at least {} needed", raw->size(),
                                                   kNonceSize + kTagSize)));
  }
  const auto* in = u8(*raw);
  const std::size_t ctLen = raw->size() - kNonceSize - kTagSize;
  std::string text(ctLen, '\0');
  auto* out = reinterpret_cast<unsigned char*>(text.data());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0, fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_192_gcm(), nullptr, u8(key), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, in + kNonceSize, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<unsigned char*>(in + kNonceSize + ctLen)) != 1) {
    return zerr::Fail(zerr::Error::Msg("cipher failure"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out + n, &fin) != 1) {
    OPENSSL_cleanse(text.data(), text.size());
    return zerr::Fail(zerr::Error::Msg("message authentication failed"));
  }
  return text;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(u8(bytes)[i]) << 16) | (std::uint32_t(u8(bytes)[i + 1]) << 8) | u8(bytes)[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t(u8(bytes)[i]) << 16;
    if (rest == 2) v |= std::uint32_t(u8(bytes)[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

zerr::Result<std::string> Base64Decode(std::string_view text) {
  auto bad = [](std::size_t pos) {
    return zerr::Fail(zerr::Error::Msg(fmt::format("illegal base64 data at input byte {}", pos)));
  };
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;     // sextets of the current quantum
  int padding = 0;  // "=" of the final quantum
  bool done = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (done) return bad(i);  // nothing may follow the padding
    if (c == '=') {
      if (padding == 0 && have >= 2) {
        padding = 1;
      } else if (padding == 1 && have == 2) {
        padding = 2;
      } else {
        return bad(i);
      }
      done = have + padding == 4;
      continue;
    }
    int v = value(c);
    if (v < 0 || padding > 0) return bad(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  if (padding > 0 && !done) return bad(text.size());
  if (padding == 0 && have != 0) return bad(text.size());
  if (have == 2) {
    out += static_cast<char>(acc >> 4);
  } else if (have == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

}  // namespace encrypt
