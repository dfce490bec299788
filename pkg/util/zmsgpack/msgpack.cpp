#include "pkg/util/zmsgpack/msgpack.h"

namespace zmsgpack {

namespace {
zerr::Error Short() { return zerr::Error::Msg("msgpack: unexpected end of input"); }
zerr::Error Bad(std::string_view want, unsigned char got) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", got);
  return zerr::Error::Msg("msgpack: expected " + std::string(want) + ", found code " + buf);
}
}  // namespace

// ---- Writer -------------------------------------------------------------------

void Writer::be(std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void Writer::Nil() { out_.push_back(static_cast<char>(0xc0)); }
void Writer::Bool(bool v) { out_.push_back(static_cast<char>(v ? 0xc3 : 0xc2)); }

void Writer::Uint(std::uint64_t v) {
  if (v <= 0x7f) {
    out_.push_back(static_cast<char>(v));
  } else if (v <= 0xff) {
    out_.push_back(static_cast<char>(0xcc));
    be(v, 1);
  } else if (v <= 0xffff) {
    out_.push_back(static_cast<char>(0xcd));
    be(v, 2);
  } else if (v <= 0xffffffffu) {
    out_.push_back(static_cast<char>(0xce));
    be(v, 4);
  } else {
    out_.push_back(static_cast<char>(0xcf));
    be(v, 8);
  }
}

void Writer::Int(std::int64_t v) {
  if (v >= 0) return Uint(static_cast<std::uint64_t>(v));
  if (v >= -32) {
    out_.push_back(static_cast<char>(static_cast<std::uint8_t>(v)));
  } else if (v >= INT8_MIN) {
    out_.push_back(static_cast<char>(0xd0));
    be(static_cast<std::uint64_t>(v), 1);
  } else if (v >= INT16_MIN) {
    out_.push_back(static_cast<char>(0xd1));
    be(static_cast<std::uint64_t>(v), 2);
  } else if (v >= INT32_MIN) {
    out_.push_back(static_cast<char>(0xd2));
    be(static_cast<std::uint64_t>(v), 4);
  } else {
    out_.push_back(static_cast<char>(0xd3));
    be(static_cast<std::uint64_t>(v), 8);
  }
}

void Writer::Str(std::string_view s) {
  auto n = s.size();
  if (n <= 31) {
    out_.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    out_.push_back(static_cast<char>(0xd9));
    be(n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xda));
    be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xdb));
    be(n, 4);
  }
  out_.append(s);
}

void Writer::Bin(std::string_view b) {
  auto n = b.size();
  if (n <= 0xff) {
    out_.push_back(static_cast<char>(0xc4));
    be(n, 1);
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xc5));
    be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xc6));
    be(n, 4);
  }
  out_.append(b);
}

void Writer::ArrayHeader(std::uint32_t n) {
  if (n <= 15) {
    out_.push_back(static_cast<char>(0x90 | n));
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xdc));
    be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xdd));
    be(n, 4);
  }
}

void Writer::MapHeader(std::uint32_t n) {
  if (n <= 15) {
    out_.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out_.push_back(static_cast<char>(0xde));
    be(n, 2);
  } else {
    out_.push_back(static_cast<char>(0xdf));
    be(n, 4);
  }
}

// ---- Reader -------------------------------------------------------------------

Reader::Type Reader::Peek() const {
  if (pos_ >= in_.size()) return Type::End;
  auto c = static_cast<unsigned char>(in_[pos_]);
  if (c <= 0x7f || c >= 0xe0) return Type::Int;
  if (c <= 0x8f) return Type::Map;
  if (c <= 0x9f) return Type::Array;
  if (c <= 0xbf) return Type::Str;
  switch (c) {
    case 0xc0: return Type::Nil;
    case 0xc2: case 0xc3: return Type::Bool;
    case 0xc4: case 0xc5: case 0xc6: return Type::Bin;
    case 0xca: case 0xcb: return Type::Float;
    case 0xcc: case 0xcd: case 0xce: case 0xcf: case 0xd0: case 0xd1: case 0xd2: case 0xd3: return Type::Int;
    case 0xd9: case 0xda: case 0xdb: return Type::Str;
    case 0xdc: case 0xdd: return Type::Array;
    case 0xde: case 0xdf: return Type::Map;
    default: return Type::Ext;  // 0xc1 (never used) reads as Ext and is refused by Skip
  }
}

zerr::Result<std::uint64_t> Reader::be(int n) {
  if (remaining() < static_cast<std::size_t>(n)) return zerr::Fail(Short());
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(in_[pos_++]);
  return v;
}

zerr::Error Reader::Nil() {
  if (!remaining()) return Short();
  auto c = static_cast<unsigned char>(in_[pos_]);
  if (c != 0xc0) return Bad("nil", c);
  ++pos_;
  return {};
}

zerr::Result<bool> Reader::Bool() {
  if (!remaining()) return zerr::Fail(Short());
  auto c = static_cast<unsigned char>(in_[pos_]);
  if (c != 0xc2 && c != 0xc3) return zerr::Fail(Bad("bool", c));
  ++pos_;
  return c == 0xc3;
}

zerr::Result<std::int64_t> Reader::Int() {
  if (!remaining()) return zerr::Fail(Short());
  auto c = static_cast<unsigned char>(in_[pos_]);
  if (c <= 0x7f) return ++pos_, static_cast<std::int64_t>(c);
  if (c >= 0xe0) return ++pos_, static_cast<std::int64_t>(static_cast<std::int8_t>(c));
  int n = 0;
  bool sign = false;
  switch (c) {
    case 0xcc: n = 1; break;
    case 0xcd: n = 2; break;
    case 0xce: n = 4; break;
    case 0xcf: n = 8; break;
    case 0xd0: n = 1, sign = true; break;
    case 0xd1: n = 2, sign = true; break;
    case 0xd2: n = 4, sign = true; break;
    case 0xd3: n = 8, sign = true; break;
    default: return zerr::Fail(Bad("integer", c));
  }
  ++pos_;
  auto v = be(n);
  if (!v) return zerr::Fail(v.error());
  if (!sign) {
    if (*v > static_cast<std::uint64_t>(INT64_MAX)) return zerr::Fail(zerr::Error::Msg("msgpack: integer overflows int64"));
    return static_cast<std::int64_t>(*v);
  }
  switch (n) {
    case 1: return static_cast<std::int64_t>(static_cast<std::int8_t>(*v));
    case 2: return static_cast<std::int64_t>(static_cast<std::int16_t>(*v));
    case 4: return static_cast<std::int64_t>(static_cast<std::int32_t>(*v));
    default: return static_cast<std::int64_t>(*v);
  }
}

zerr::Result<std::string_view> Reader::Str() {
  if (!remaining()) return zerr::Fail(Short());
  auto c = static_cast<unsigned char>(in_[pos_]);
  std::uint64_t n;
  if (c >= 0xa0 && c <= 0xbf) {
    ++pos_;
    n = c & 0x1f;
  } else if (c >= 0xd9 && c <= 0xdb) {
    ++pos_;
    auto v = be(c == 0xd9 ? 1 : c == 0xda ? 2 : 4);
    if (!v) return zerr::Fail(v.error());
    n = *v;
  } else {
    return zerr::Fail(Bad("string", c));
  }
  if (remaining() < n) return zerr::Fail(Short());
  auto s = in_.substr(pos_, n);
  pos_ += n;
  return s;
}

zerr::Result<std::string_view> Reader::Bin() {
  if (!remaining()) return zerr::Fail(Short());
  auto c = static_cast<unsigned char>(in_[pos_]);
  if (c < 0xc4 || c > 0xc6) return zerr::Fail(Bad("bytes", c));
  ++pos_;
  auto v = be(c == 0xc4 ? 1 : c == 0xc5 ? 2 : 4);
  if (!v) return zerr::Fail(v.error());
  if (remaining() < *v) return zerr::Fail(Short());
  auto s = in_.substr(pos_, *v);
  pos_ += *v;
  return s;
}

zerr::Result<std::uint32_t> Reader::ArrayHeader() {
  if (!remaining()) return zerr::Fail(Short());
  auto c = static_cast<unsigned char>(in_[pos_]);
  if (c >= 0x90 && c <= 0x9f) return ++pos_, static_cast<std::uint32_t>(c & 0x0f);
  if (c != 0xdc && c != 0xdd) return zerr::Fail(Bad("array", c));
  ++pos_;
  auto v = be(c == 0xdc ? 2 : 4);
  if (!v) return zerr::Fail(v.error());
  return static_cast<std::uint32_t>(*v);
}

zerr::Result<std::uint32_t> Reader::MapHeader() {
  if (!remaining()) return zerr::Fail(Short());
  auto c = static_cast<unsigned char>(in_[pos_]);
  if (c >= 0x80 && c <= 0x8f) return ++pos_, static_cast<std::uint32_t>(c & 0x0f);
  if (c != 0xde && c != 0xdf) return zerr::Fail(Bad("map", c));
  ++pos_;
  auto v = be(c == 0xde ? 2 : 4);
  if (!v) return zerr::Fail(v.error());
  return static_cast<std::uint32_t>(*v);
}

zerr::Error Reader::Skip() { return skipDepth(0); }

zerr::Error Reader::skipDepth(int depth) {
  if (depth > 64) return zerr::Error::Msg("msgpack: nesting too deep");
  if (!remaining()) return Short();
  auto c = static_cast<unsigned char>(in_[pos_]);
  auto skipBytes = [&](std::uint64_t n) -> zerr::Error {
    if (remaining() < n) return Short();
    pos_ += n;
    return {};
  };
  auto sized = [&](int lenBytes, std::uint64_t extra) -> zerr::Error {
    ++pos_;
    auto v = be(lenBytes);
    if (!v) return v.error();
    return skipBytes(*v + extra);
  };
  switch (Peek()) {
    case Type::Nil:
    case Type::Bool: ++pos_; return {};
    case Type::Int: {
      auto v = Int();
      return v ? zerr::Error{} : v.error();
    }
    case Type::Float: ++pos_; return skipBytes(c == 0xca ? 4 : 8);
    case Type::Str: {
      auto v = Str();
      return v ? zerr::Error{} : v.error();
    }
    case Type::Bin: {
      auto v = Bin();
      return v ? zerr::Error{} : v.error();
    }
    case Type::Array: {
      auto n = ArrayHeader();
      if (!n) return n.error();
      for (std::uint32_t i = 0; i < *n; ++i)
        if (auto err = skipDepth(depth + 1)) return err;
      return {};
    }
    case Type::Map: {
      auto n = MapHeader();
      if (!n) return n.error();
      for (std::uint32_t i = 0; i < 2 * *n; ++i)
        if (auto err = skipDepth(depth + 1)) return err;
      return {};
    }
    case Type::Ext:
      switch (c) {
        case 0xd4: ++pos_; return skipBytes(2);
        case 0xd5: ++pos_; return skipBytes(3);
        case 0xd6: ++pos_; return skipBytes(5);
        case 0xd7: ++pos_; return skipBytes(9);
        case 0xd8: ++pos_; return skipBytes(17);
        case 0xc7: return sized(1, 1);
        case 0xc8: return sized(2, 1);
        case 0xc9: return sized(4, 1);
        default: return Bad("a value", c);
      }
    case Type::End: return Short();
  }
  return Bad("a value", c);
}

}  // namespace zmsgpack
