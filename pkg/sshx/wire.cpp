#include "pkg/sshx/wire.h"

namespace sshx {

Writer& Writer::U32(std::uint32_t v) {
  std::uint8_t b[4];
  PutU32(b, v);
  buf_.append(reinterpret_cast<const char*>(b), 4);
  return *this;
}

Writer& Writer::U64(std::uint64_t v) {
  U32(static_cast<std::uint32_t>(v >> 32));
  return U32(static_cast<std::uint32_t>(v));
}

Writer& Writer::Str(std::string_view s) {
  U32(static_cast<std::uint32_t>(s.size()));
  buf_.append(s);
  return *this;
}

std::string MpintBody(std::string_view magnitude) {
  std::size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) i++;
  std::string out;
  if (i == magnitude.size()) return out;
  if (static_cast<std::uint8_t>(magnitude[i]) & 0x80) out.push_back('\0');
  out.append(magnitude.substr(i));
  return out;
}

Writer& Writer::MpintFromBytes(std::string_view magnitude) { return Str(MpintBody(magnitude)); }

std::uint8_t Reader::Byte() {
  if (!ok_ || pos_ >= v_.size()) {
    ok_ = false;
    return 0;
  }
  return static_cast<std::uint8_t>(v_[pos_++]);
}

std::uint32_t Reader::U32() {
  if (!ok_ || v_.size() - pos_ < 4) {
    ok_ = false;
    return 0;
  }
  std::uint32_t v = GetU32(reinterpret_cast<const std::uint8_t*>(v_.data() + pos_));
  pos_ += 4;
  return v;
}

std::string_view Reader::Str() {
  std::uint32_t n = U32();
  if (!ok_ || v_.size() - pos_ < n) {
    ok_ = false;
    return {};
  }
  std::string_view s = v_.substr(pos_, n);
  pos_ += n;
  return s;
}

std::string_view Reader::Rest() {
  if (!ok_) return {};
  std::string_view s = v_.substr(pos_);
  pos_ = v_.size();
  return s;
}

std::vector<std::string_view> SplitNameList(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    std::size_t c = list.find(',');
    std::string_view n = list.substr(0, c);
    if (!n.empty()) out.push_back(n);
    if (c == std::string_view::npos) break;
    list.remove_prefix(c + 1);
  }
  return out;
}

}  // namespace sshx
