// The binary packet protocol (RFC 4253 section 6) with the ciphers this
// layer speaks: none (before the first NEWKEYS), aes128-gcm@openssh.com
// (length as additional data, 12-byte nonce whose last 8 bytes count
// packets) and chacha20-poly1305@openssh.com (length sealed with the second
// 32 key bytes, payload with the first, nonce = sequence number).
//
// Sequence numbers are 32 bits and wrap; a new cipher keeps them, and only
// the connection resets them (set_seq) under strict key exchange.
// Memory: an Opener holds at most one packet (kMaxPacket) plus what the
// transport handed it in one read; a Sealer appends to its caller's buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sshx {

// Largest packet_length accepted from a peer. Our own channel packets stay
// below kOurMaxPacket of payload.
inline constexpr std::uint32_t kMaxPacket = 256 * 1024 + 1024;

enum class CipherKind { None, Aes128Gcm, Chacha20Poly1305 };

// Key and IV sizes a cipher takes from the key derivation.
std::size_t CipherKeyLen(CipherKind k);
std::size_t CipherIvLen(CipherKind k);

struct CipherState;

class Sealer {
 public:
  Sealer();
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  void SetCipher(CipherKind k, std::string_view key, std::string_view iv);
  // Appends one packet whose payload is head followed by body.
  void Seal(std::string& out, std::string_view head, std::string_view body = {});
  std::uint32_t seq() const { return seq_; }
  void set_seq(std::uint32_t s) { seq_ = s; }

 private:
  std::unique_ptr<CipherState> st_;
  std::uint32_t seq_ = 0;
};

class Opener {
 public:
  enum class Status { NeedMore, Packet, Bad };
  Opener();
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;
  void SetCipher(CipherKind k, std::string_view key, std::string_view iv);
  // Adds bytes from the peer.
  void Append(std::string_view bytes);
  // The next whole packet's payload (valid until the next call of Append or
  // Next), NeedMore, or Bad with error() set; after Bad the opener stays bad.
  Status Next(std::string_view& payload);
  const std::string& error() const { return err_; }
  std::uint32_t seq() const { return seq_; }
  void set_seq(std::uint32_t s) { seq_ = s; }
  // Bytes held that are not yet part of a returned packet.
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  Status Fail(std::string e);
  std::unique_ptr<CipherState> st_;
  std::string buf_;
  std::size_t start_ = 0;
  std::uint32_t seq_ = 0;
  std::uint32_t len_ = 0;  // packet_length of the packet being read (0: not known)
  std::string err_;
};

}  // namespace sshx
