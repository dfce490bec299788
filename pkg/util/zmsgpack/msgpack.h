// A small MessagePack encoder and decoder for the few types this code base
// puts into the self-describing binary form: nil, booleans, integers, strings,
// byte strings, arrays and maps. Encoding always picks the shortest form, as
// common encoders do, so the bytes are stable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/util/zerr/error.h"

namespace zmsgpack {

class Writer {
 public:
  void Nil();
  void Bool(bool v);
  void Int(std::int64_t v);    // shortest form; non-negative values as unsigned
  void Uint(std::uint64_t v);  // shortest form
  void Str(std::string_view s);
  void Bin(std::string_view b);
  void ArrayHeader(std::uint32_t n);
  void MapHeader(std::uint32_t n);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void be(std::uint64_t v, int n);
  std::string out_;
};

// Reads values one at a time; every read checks the remaining length, so
// truncated or hostile input yields an error, never a read past the end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  enum class Type { Nil, Bool, Int, Float, Str, Bin, Array, Map, Ext, End };
  // The type of the next value (End when the input is exhausted).
  Type Peek() const;

  zerr::Error Nil();
  zerr::Result<bool> Bool();
  zerr::Result<std::int64_t> Int();  // any integer form that fits int64
  zerr::Result<std::string_view> Str();
  zerr::Result<std::string_view> Bin();
  zerr::Result<std::uint32_t> ArrayHeader();
  zerr::Result<std::uint32_t> MapHeader();
  // Skips one whole value (nested arrays and maps included).
  zerr::Error Skip();

  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  zerr::Result<std::uint64_t> be(int n);
  zerr::Error skipDepth(int depth);
  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace zmsgpack
