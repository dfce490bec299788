// The JSON layer of the code base.
//
// Records declare their members once, in wire order, with a static
// `zjson_fields()` table; one generic encoder and one generic decoder work
// from that table:
//
//   struct Stdio {
//     std::string Stdout, Stderr, Error;
//     static constexpr auto zjson_fields() {
//       return std::make_tuple(zjson::F("stdout", &Stdio::Stdout, zjson::OmitEmpty), ...);
//     }
//   };
//
// Encoding writes members in table order. Mode::Standard escapes <, > and &
// as \u003c, \u003e, \u0026 (the default encoding of peers); Mode::Plain
// leaves them. Invalid UTF-8 is replaced by U+FFFD, never an exception.
//
// Decoding accepts members in any order, matches keys exactly first and then
// case-insensitively, ignores unknown keys, leaves a member untouched when its
// key is missing or null (an optional becomes empty on null), and fails with a
// clear text on a wrong type.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace simdjson::dom {
class element;
}

namespace zjson {

enum class Mode { Standard, Plain };

// Field flags.
inline constexpr unsigned OmitEmpty = 1;   // left out when zero/empty
inline constexpr unsigned AsString = 2;    // a number carried inside a JSON string
inline constexpr unsigned NullAsZero = 4;  // an absent optional is written as its zero value
inline constexpr unsigned Always = 0;

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*ptr;
  unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view name, M C::*ptr, unsigned flags = 0) {
  return {name, ptr, flags};
}

// A byte string: base64 (standard alphabet, padded) in JSON; null when it
// holds no value (nil(): default-constructed or Nil()), "" when empty.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::string data) : data_(std::move(data)), nil_(false) {}
  static Bytes Nil() { return {}; }
  bool nil() const { return nil_; }
  bool empty() const { return data_.empty(); }
  const std::string& str() const { return data_; }
  std::string& str() {
    nil_ = false;
    return data_;
  }
  const char* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  friend bool operator==(const Bytes& a, const Bytes& b) { return a.nil_ == b.nil_ && a.data_ == b.data_; }

 private:
  std::string data_;
  bool nil_ = true;
};

// A point in time with a zone offset: RFC 3339 in JSON, with up to nine
// digits of fraction (trailing zeros dropped), "Z" for UTC. The zero value is
// 0001-01-01T00:00:00Z.
struct Time {
  std::int64_t sec = kZeroSec;  // seconds since the Unix epoch
  std::int32_t nsec = 0;        // 0..999999999
  std::int32_t offset = 0;      // zone offset east of UTC, seconds

  static constexpr std::int64_t kZeroSec = -62135596800LL;  // 0001-01-01T00:00:00Z
  static Time Now();
  static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  // Local zone of this process, as a log or `ModTime` would show it.
  Time Local() const;
  std::string RFC3339Nano() const;
  static zerr::Result<Time> Parse(std::string_view text);
  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
void CivilFromDays(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d);

// Raw JSON text kept as it is (validated when decoded). Absent when empty.
struct Raw {
  std::string text;
  bool present() const { return !text.empty(); }
  friend bool operator==(const Raw& a, const Raw& b) { return a.text == b.text; }
};

template <class T>
concept Record = requires { T::zjson_fields(); };

// A value with a text form of its own (a UUID, for example): written as the
// JSON string of zjson_text(), read from a JSON string by zjson_parse, whose
// error fails the decode.
template <class T>
concept TextValue = requires(const T& v, T& m, std::string_view s) {
  { v.zjson_text() } -> std::convertible_to<std::string>;
  { m.zjson_parse(s) } -> std::same_as<zerr::Error>;
};

// ---- low-level writer -----------------------------------------------------

// Appends a quoted JSON string.
void AppendString(std::string& out, std::string_view s, Mode mode);
// Appends a number in decimal.
template <class I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
void AppendInt(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
// Appends the RFC 3339 text of a time, quoted (as a `Time` member is written).
void AppendTime(std::string& out, const Time& t);
void AppendBase64(std::string& out, std::string_view bytes);
std::string Base64Encode(std::string_view bytes);
zerr::Result<std::string> Base64Decode(std::string_view text);
// Decodes into `out` (resized); false on bad input.
bool Base64DecodeInto(std::string_view text, std::string& out);

// ---- generic encoder ------------------------------------------------------

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class T, size_t N>
struct is_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class V, class C, class A>
struct is_map<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, Bytes>) return v.empty();
  else if constexpr (std::is_same_v<T, Raw>) return !v.present();
  else if constexpr (is_optional<T>::value) return !v.has_value();
  else if constexpr (is_vector<T>::value || is_map<T>::value) return v.empty();
  else return false;  // records, times, arrays: never empty (as the peers encode them)
}

template <class T>
void Write(std::string& out, const T& v, Mode mode, unsigned flags = 0);

template <Record T>
void WriteRecord(std::string& out, const T& rec, Mode mode) {
  out.push_back('{');
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const auto& val = rec.*(f.ptr);
           if ((f.flags & OmitEmpty) && IsEmpty(val)) return;
           if (!first) out.push_back(',');
           first = false;
           AppendString(out, f.name, mode);
           out.push_back(':');
           Write(out, val, mode, f.flags);
         }()),
         ...);
      },
      T::zjson_fields());
  out.push_back('}');
}

template <class T>
void Write(std::string& out, const T& v, Mode mode, unsigned flags) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    if (flags & AsString) out.push_back('"');
    AppendInt(out, v);
    if (flags & AsString) out.push_back('"');
  } else if constexpr (std::is_floating_point_v<T>) {
    void AppendDouble(std::string&, double);
    AppendDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendString(out, v, mode);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (v.nil()) out += "null";
    else AppendBase64(out, v.str());
  } else if constexpr (std::is_same_v<T, Time>) {
    AppendTime(out, v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out += v.present() ? std::string_view(v.text) : std::string_view("null");
  } else if constexpr (is_optional<T>::value) {
    if (v) Write(out, *v, mode, flags);
    else if (flags & NullAsZero) Write(out, typename T::value_type{}, mode, flags);
    else out += "null";
  } else if constexpr (is_vector<T>::value || is_array<T>::value) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Write(out, e, mode);
    }
    out.push_back(']');
  } else if constexpr (is_map<T>::value) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, k, mode);
      out.push_back(':');
      Write(out, e, mode);
    }
    out.push_back('}');
  } else if constexpr (Record<T>) {
    WriteRecord(out, v, mode);
  } else if constexpr (TextValue<T>) {
    AppendString(out, v.zjson_text(), mode);
  } else {
    static_assert(sizeof(T) == 0, "zjson: type has no JSON form");
  }
}

}  // namespace detail

// JSON text of a value in the standard encoding (no trailing line feed).
template <class T>
std::string Marshal(const T& v) {
  std::string out;
  detail::Write(out, v, Mode::Standard);
  return out;
}

// JSON text without HTML escaping, followed by one line feed.
template <class T>
std::string MarshalPlain(const T& v) {
  std::string out;
  detail::Write(out, v, Mode::Plain);
  out.push_back('\n');
  return out;
}

template <class T>
void AppendTo(std::string& out, const T& v, Mode mode = Mode::Standard) {
  detail::Write(out, v, mode);
}

// ---- generic decoder ------------------------------------------------------

namespace detail {

using El = simdjson::dom::element;

// Non-template primitives, implemented over simdjson.
enum class JType { Null, Bool, Int, Uint, Double, String, Array, Object };
JType TypeOf(const El& e);
const char* TypeName(JType t);
zerr::Error TypeError(const El& e, std::string_view want, std::string_view where);
zerr::Error GetBool(const El& e, bool& out, std::string_view where);
zerr::Error GetInt(const El& e, std::int64_t& out, bool asString, std::string_view where);
zerr::Error GetUint(const El& e, std::uint64_t& out, bool asString, std::string_view where);
zerr::Error GetDouble(const El& e, double& out, std::string_view where);
zerr::Error GetString(const El& e, std::string_view& out, std::string_view where);
zerr::Error GetRaw(const El& e, std::string& out);
size_t ArraySize(const El& e);
zerr::Error ArrayEach(const El& e, void* ctx, zerr::Error (*fn)(void*, size_t, const El&));
// Calls fn(ctx, key, value) for every member.
zerr::Error ObjectEach(const El& e, void* ctx, zerr::Error (*fn)(void*, std::string_view, const El&));
bool KeyMatch(std::string_view key, std::string_view name, bool exact);

template <class T>
zerr::Error Read(const El& e, T& out, unsigned flags, std::string_view where);

// The member table of a record in the forms the decoder looks members up by.
template <Record T>
struct Members {
  static constexpr auto fields = T::zjson_fields();
  static constexpr std::size_t N = std::tuple_size_v<decltype(fields)>;
  static constexpr auto names =
      std::apply([](const auto&... f) { return std::array<std::string_view, N>{f.name...}; }, fields);
  // No two members share a key (so an exact match is the only one).
  static constexpr bool unique = [] {
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = i + 1; j < N; ++j)
        if (names[i] == names[j]) return false;
    return true;
  }();
  using Reader = zerr::Error (*)(const El&, T&);
  template <std::size_t I>
  static zerr::Error ReadOne(const El& v, T& r) {
    const auto& f = std::get<I>(fields);
    return Read(v, r.*(f.ptr), f.flags, f.name);
  }
  static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, N>{&ReadOne<I>...};
  }(std::make_index_sequence<N>{});
};

template <Record T>
zerr::Error ReadRecord(const El& e, T& rec, std::string_view where) {
  if (TypeOf(e) == JType::Null) return {};
  if (TypeOf(e) != JType::Object) return TypeError(e, "object", where);
  struct Ctx {
    T* rec;
    std::size_t next;  // the member expected next: keys mostly come in table order
  } ctx{&rec, 0};
  return ObjectEach(e, &ctx, [](void* c, std::string_view key, const El& v) -> zerr::Error {
    using M = Members<T>;
    auto* cx = static_cast<Ctx*>(c);
    std::size_t i = M::N;
    if (M::unique && cx->next < M::N && key == M::names[cx->next]) {
      i = cx->next;
    } else {
      // Exact match first, then case-insensitive, as the peers' decoders do.
      for (std::size_t k = 0; k < M::N && i == M::N; ++k)
        if (key == M::names[k]) i = k;
      for (std::size_t k = 0; k < M::N && i == M::N; ++k)
        if (KeyMatch(key, M::names[k], false)) i = k;
      if (i == M::N) return {};  // unknown keys are ignored
    }
    cx->next = i + 1;
    return M::readers[i](v, *cx->rec);
  });
}

template <class T>
zerr::Error Read(const El& e, T& out, unsigned flags, std::string_view where) {
  JType t = TypeOf(e);
  if constexpr (is_optional<T>::value) {
    if (t == JType::Null) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (out) v = *out;
    auto err = Read(e, v, flags, where);
    if (!err) out = std::move(v);
    return err;
  } else {
    if (t == JType::Null) return {};  // null leaves the member as it was
    if constexpr (std::is_same_v<T, bool>) {
      return GetBool(e, out, where);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (auto err = GetInt(e, v, flags & AsString, where)) return err;
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return TypeError(e, "number in range", where);
      out = static_cast<T>(v);
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      std::uint64_t v = 0;
      if (auto err = GetUint(e, v, flags & AsString, where)) return err;
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return TypeError(e, "number in range", where);
      out = static_cast<T>(v);
      return {};
    } else if constexpr (std::is_floating_point_v<T>) {
      double v = 0;
      if (auto err = GetDouble(e, v, where)) return err;
      out = static_cast<T>(v);
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      std::string_view sv;
      if (auto err = GetString(e, sv, where)) return err;
      out.assign(sv);
      return {};
    } else if constexpr (std::is_same_v<T, Bytes>) {
      std::string_view sv;
      if (auto err = GetString(e, sv, where)) return err;
      std::string buf;
      if (!Base64DecodeInto(sv, buf)) return zerr::Error::Msg("illegal base64 data in field " + std::string(where));
      out = Bytes(std::move(buf));
      return {};
    } else if constexpr (std::is_same_v<T, Time>) {
      std::string_view sv;
      if (auto err = GetString(e, sv, where)) return err;
      auto tm = Time::Parse(sv);
      if (!tm) return tm.error();
      out = *tm;
      return {};
    } else if constexpr (std::is_same_v<T, Raw>) {
      return GetRaw(e, out.text);
    } else if constexpr (is_vector<T>::value) {
      if (t != JType::Array) return TypeError(e, "array", where);
      T v;
      v.resize(ArraySize(e));
      struct Ctx {
        T* v;
        std::string_view where;
      } ctx{&v, where};
      auto err = ArrayEach(e, &ctx, [](void* c, size_t i, const El& x) -> zerr::Error {
        auto* cx = static_cast<Ctx*>(c);
        return Read(x, (*cx->v)[i], 0, cx->where);
      });
      if (err) return err;
      out = std::move(v);
      return {};
    } else if constexpr (is_array<T>::value) {
      if (t != JType::Array) return TypeError(e, "array", where);
      struct Ctx {
        T* v;
        std::string_view where;
      } ctx{&out, where};
      return ArrayEach(e, &ctx, [](void* c, size_t i, const El& x) -> zerr::Error {
        auto* cx = static_cast<Ctx*>(c);
        if (i >= cx->v->size()) return {};
        return Read(x, (*cx->v)[i], 0, cx->where);
      });
    } else if constexpr (is_map<T>::value) {
      if (t != JType::Object) return TypeError(e, "object", where);
      struct Ctx {
        T* m;
      } ctx{&out};
      return ObjectEach(e, &ctx, [](void* c, std::string_view k, const El& x) -> zerr::Error {
        auto& m = *static_cast<Ctx*>(c)->m;
        typename T::mapped_type v{};
        if (auto err = Read(x, v, 0, k)) return err;
        m[std::string(k)] = std::move(v);
        return {};
      });
    } else if constexpr (Record<T>) {
      return ReadRecord(e, out, where);
    } else if constexpr (TextValue<T>) {
      std::string_view sv;
      if (auto err = GetString(e, sv, where)) return err;
      return out.zjson_parse(sv);
    } else {
      static_assert(sizeof(T) == 0, "zjson: type has no JSON form");
    }
  }
}

// Parses text (the first JSON value; trailing data is an error unless
// allowTrailing) and hands the root to fn.
zerr::Error WithRoot(std::string_view text, bool allowTrailing, void* ctx, zerr::Error (*fn)(void*, const El&));

}  // namespace detail

// Decodes JSON text into `out` (see the rules at the top).
template <class T>
zerr::Error Unmarshal(std::string_view text, T& out) {
  struct Ctx {
    T* out;
  } ctx{&out};
  return detail::WithRoot(text, false, &ctx, [](void* c, const detail::El& root) -> zerr::Error {
    return detail::Read(root, *static_cast<Ctx*>(c)->out, 0, "");
  });
}

// Checks that text is one complete JSON value.
zerr::Error Validate(std::string_view text);

}  // namespace zjson
