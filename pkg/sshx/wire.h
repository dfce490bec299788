// SSH wire encoding (uint32, string, name-list, mpint, boolean) of message
// payloads. Reader never reads past its view: every length from the peer is
// checked against what is left before it is used, and a failed read leaves
// the reader failed (ok() false) so a parser checks once at its end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sshx {

// Message numbers used by this layer.
enum Msg : std::uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexEcdhInit = 30,
  kMsgKexEcdhReply = 31,
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::uint8_t msg) { Byte(msg); }
  Writer& Byte(std::uint8_t b) {
    buf_.push_back(static_cast<char>(b));
    return *this;
  }
  Writer& Bool(bool b) { return Byte(b ? 1 : 0); }
  Writer& U32(std::uint32_t v);
  Writer& U64(std::uint64_t v);
  // A string: uint32 length, then the bytes.
  Writer& Str(std::string_view s);
  // Bytes without a length (the unframed tails this dialect uses).
  Writer& Raw(std::string_view s) {
    buf_.append(s);
    return *this;
  }
  // A non-negative integer given as big-endian magnitude bytes, as an mpint.
  Writer& MpintFromBytes(std::string_view magnitude);
  const std::string& data() const { return buf_; }
  std::string& data() { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  std::string buf_;
};

// The mpint encoding (RFC 4251 section 5) of a non-negative big-endian
// magnitude, without the length prefix: leading zero bytes dropped, one zero
// byte added when the top bit is set, empty for zero.
std::string MpintBody(std::string_view magnitude);

class Reader {
 public:
  explicit Reader(std::string_view v) : v_(v) {}
  std::uint8_t Byte();
  bool Bool() { return Byte() != 0; }
  std::uint32_t U32();
  std::string_view Str();
  // Everything that is left.
  std::string_view Rest();
  std::size_t left() const { return ok_ ? v_.size() - pos_ : 0; }
  bool ok() const { return ok_; }
  // True when the whole view was read without a failure.
  bool done() const { return ok_ && pos_ == v_.size(); }
  void Fail() { ok_ = false; }

 private:
  std::string_view v_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Splits a name-list at its commas (no empty names kept).
std::vector<std::string_view> SplitNameList(std::string_view list);

inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace sshx
