#include "pkg/sshx/packet.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "pkg/sshx/wire.h"

namespace sshx {

std::size_t CipherKeyLen(CipherKind k) {
  switch (k) {
    case CipherKind::Aes128Gcm:
      return 16;
    case CipherKind::Chacha20Poly1305:
      return 64;
    default:
      return 0;
  }
}

std::size_t CipherIvLen(CipherKind k) { return k == CipherKind::Aes128Gcm ? 12 : 0; }

namespace {
constexpr unsigned char kZeros[64] = {};
constexpr std::size_t kTag = 16;
}  // namespace

struct CipherState {
  CipherKind kind = CipherKind::None;
  EVP_CIPHER_CTX* ctx = nullptr;  // GCM, or the chacha payload key
  EVP_CIPHER_CTX* hdr = nullptr;  // chacha length key
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* macCtx = nullptr;
  unsigned char iv[12] = {};
  unsigned char kMain[32] = {};
  unsigned char kHdr[32] = {};

  // No cipher yet (before the first key exchange).
  CipherState() = default;
  CipherState(CipherKind k, std::string_view key, std::string_view ivIn) : kind(k) {
    if (k == CipherKind::Aes128Gcm) {
      ctx = EVP_CIPHER_CTX_new();
      EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        nullptr, -1);
      std::memcpy(iv, ivIn.data(), 12);
    } else if (k == CipherKind::Chacha20Poly1305) {
      ctx = EVP_CIPHER_CTX_new();
      hdr = EVP_CIPHER_CTX_new();
      std::memcpy(kMain, key.data(), 32);
      std::memcpy(kHdr, key.data() + 32, 32);
      mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
      macCtx = EVP_MAC_CTX_new(mac);
    }
  }
  ~CipherState() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_CTX_free(hdr);
    EVP_MAC_CTX_free(macCtx);
    EVP_MAC_free(mac);
    OPENSSL_cleanse(kMain, sizeof kMain);
    OPENSSL_cleanse(kHdr, sizeof kHdr);
  }
  bool aead() const { return kind != CipherKind::None; }
  std::size_t block() const { return kind == CipherKind::Aes128Gcm ? 16 : 8; }

  void IncIv() {
    for (int i = 11; i >= 4; i--)
      if (++iv[i] != 0) break;
  }
  // Chacha20 of OpenSSH: 64-bit block counter, 64-bit nonce = seq.
  static void ChachaIv(unsigned char out[16], std::uint32_t counter, std::uint32_t seq) {
    std::memset(out, 0, 16);
    out[0] = static_cast<unsigned char>(counter);
    PutU32(out + 12, seq);
  }
  void ChachaInit(EVP_CIPHER_CTX* c, const unsigned char* key, std::uint32_t counter, std::uint32_t seq) {
    unsigned char ivb[16];
    ChachaIv(ivb, counter, seq);
    EVP_CipherInit_ex(c, EVP_chacha20(), nullptr, key, ivb, 1);
  }
  void PolyKey(std::uint32_t seq, unsigned char out[32]) {
    ChachaInit(ctx, kMain, 0, seq);
    int n = 0;
    EVP_CipherUpdate(ctx, out, &n, kZeros, 32);
  }
  void Poly(const unsigned char key[32], const unsigned char* data, std::size_t len, unsigned char tag[16]) {
    EVP_MAC_init(macCtx, key, 32, nullptr);
    EVP_MAC_update(macCtx, data, len);
    std::size_t n = 0;
    EVP_MAC_final(macCtx, tag, &n, 16);
  }
};

Sealer::Sealer() : st_(std::make_unique<CipherState>()) {}
Sealer::~Sealer() = default;
void Sealer::SetCipher(CipherKind k, std::string_view key, std::string_view iv) {
  st_ = std::make_unique<CipherState>(k, key, iv);
}

void Sealer::Seal(std::string& out, std::string_view head, std::string_view body) {
  CipherState& s = *st_;
  std::size_t plen = head.size() + body.size();
  std::size_t bs = s.block();
  std::size_t aligned = (s.aead() ? 0 : 4) + 1 + plen;
  std::size_t pad = bs - aligned % bs;
  if (pad < 4) pad += bs;
  std::uint32_t len = static_cast<std::uint32_t>(1 + plen + pad);
  std::size_t at = out.size();
  out.resize(at + 4 + len + (s.aead() ? kTag : 0));
  auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
  unsigned char lenb[4];
  PutU32(lenb, len);
  unsigned char padb = static_cast<unsigned char>(pad);
  int n = 0;
  auto put = [&](EVP_CIPHER_CTX* c, unsigned char* dst, const void* src, std::size_t sz) {
    if (sz) EVP_CipherUpdate(c, dst, &n, static_cast<const unsigned char*>(src), static_cast<int>(sz));
  };
  switch (s.kind) {
    case CipherKind::None:
      std::memcpy(p, lenb, 4);
      p[4] = padb;
      if (!head.empty()) std::memcpy(p + 5, head.data(), head.size());
      if (!body.empty()) std::memcpy(p + 5 + head.size(), body.data(), body.size());
      std::memset(p + 5 + plen, 0, pad);
      break;
    case CipherKind::Aes128Gcm:
      std::memcpy(p, lenb, 4);
      EVP_CipherInit_ex(s.ctx, nullptr, nullptr, nullptr, s.iv, 1);
      EVP_CipherUpdate(s.ctx, nullptr, &n, lenb, 4);
      put(s.ctx, p + 4, &padb, 1);
      put(s.ctx, p + 5, head.data(), head.size());
      put(s.ctx, p + 5 + head.size(), body.data(), body.size());
      put(s.ctx, p + 5 + plen, kZeros, pad);
      EVP_CipherFinal_ex(s.ctx, p + 4 + len, &n);
      EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_GCM_GET_TAG, kTag, p + 4 + len);
      s.IncIv();
      break;
    case CipherKind::Chacha20Poly1305: {
      s.ChachaInit(s.hdr, s.kHdr, 0, seq_);
      put(s.hdr, p, lenb, 4);
      unsigned char pk[32];
      s.PolyKey(seq_, pk);
      s.ChachaInit(s.ctx, s.kMain, 1, seq_);
      put(s.ctx, p + 4, &padb, 1);
      put(s.ctx, p + 5, head.data(), head.size());
      put(s.ctx, p + 5 + head.size(), body.data(), body.size());
      put(s.ctx, p + 5 + plen, kZeros, pad);
      s.Poly(pk, p, 4 + len, p + 4 + len);
      OPENSSL_cleanse(pk, sizeof pk);
      break;
    }
  }
  seq_++;
}

Opener::Opener() : st_(std::make_unique<CipherState>()) {}
Opener::~Opener() = default;
void Opener::SetCipher(CipherKind k, std::string_view key, std::string_view iv) {
  st_ = std::make_unique<CipherState>(k, key, iv);
}

void Opener::Append(std::string_view bytes) {
  if (!err_.empty()) return;
  if (start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

Opener::Status Opener::Fail(std::string e) {
  err_ = std::move(e);
  buf_.clear();
  start_ = 0;
  return Status::Bad;
}

Opener::Status Opener::Next(std::string_view& payload) {
  if (!err_.empty()) return Status::Bad;
  CipherState& s = *st_;
  std::size_t avail = buf_.size() - start_;
  auto* p = reinterpret_cast<unsigned char*>(buf_.data() + start_);
  if (len_ == 0) {
    if (avail < 4) return Status::NeedMore;
    std::uint32_t len;
    if (s.kind == CipherKind::Chacha20Poly1305) {
      unsigned char lb[4];
      int n = 0;
      s.ChachaInit(s.hdr, s.kHdr, 0, seq_);
      EVP_CipherUpdate(s.hdr, lb, &n, p, 4);
      len = GetU32(lb);
    } else {
      len = GetU32(p);
    }
    if (len > kMaxPacket) return Fail("packet length " + std::to_string(len) + " too large");
    std::size_t bs = s.block();
    if (len < 8 || (len + (s.aead() ? 0 : 4)) % bs != 0)
      return Fail("packet length " + std::to_string(len) + " not a multiple of the block size");
    len_ = len;
  }
  std::size_t need = 4 + std::size_t{len_} + (s.aead() ? kTag : 0);
  if (avail < need) return Status::NeedMore;
  int n = 0;
  switch (s.kind) {
    case CipherKind::None:
      break;
    case CipherKind::Aes128Gcm: {
      EVP_CipherInit_ex(s.ctx, nullptr, nullptr, nullptr, s.iv, 0);
      EVP_CipherUpdate(s.ctx, nullptr, &n, p, 4);
      EVP_CipherUpdate(s.ctx, p + 4, &n, p + 4, static_cast<int>(len_));
      EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_GCM_SET_TAG, kTag, p + 4 + len_);
      if (EVP_CipherFinal_ex(s.ctx, p + 4 + len_, &n) <= 0) return Fail("message authentication code incorrect");
      s.IncIv();
      break;
    }
    case CipherKind::Chacha20Poly1305: {
      unsigned char pk[32], tag[16];
      s.PolyKey(seq_, pk);
      s.Poly(pk, p, 4 + len_, tag);
      OPENSSL_cleanse(pk, sizeof pk);
      if (CRYPTO_memcmp(tag, p + 4 + len_, kTag) != 0) return Fail("message authentication code incorrect");
      s.ChachaInit(s.ctx, s.kMain, 1, seq_);
      EVP_CipherUpdate(s.ctx, p + 4, &n, p + 4, static_cast<int>(len_));
      break;
    }
  }
  std::uint32_t padlen = p[4];
  if (padlen < 4) return Fail("padding shorter than 4 bytes");
  if (padlen + 1 >= len_) return Fail("padding beyond the packet");
  payload = std::string_view(reinterpret_cast<const char*>(p + 5), len_ - 1 - padlen);
  start_ += need;
  len_ = 0;
  seq_++;
  return Status::Packet;
}

}  // namespace sshx
