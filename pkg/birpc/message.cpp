#include "pkg/birpc/message.h"
#include "pkg/birpc/scanner.h"
#include "pkg/birpc/textscan.h"

#include <cstring>

#include <charconv>

#include <simdjson.h>

namespace birpc {

std::string Error::Debug() const {
  std::string q;
  zjson::AppendString(q, Msg, zjson::Mode::Plain);
  return "birpc.Error{Msg: " + q + "}";
}

EncodedMessage EncodeMessage(const Message& m) {
  EncodedMessage e;
  std::string& h = e.head;
  h.reserve(96 + m.Func.size() + (m.Args ? m.Args->size() : 0));
  h += "{\"dst\":\"";
  h += std::to_string(m.Dst);
  h += "\",\"type\":";
  std::string inner;
  zjson::AppendString(inner, m.Type, zjson::Mode::Standard);
  zjson::AppendString(h, inner, zjson::Mode::Standard);
  if (m.ID != 0) {
    h += ",\"id\":\"";
    h += std::to_string(m.ID);
    h += '"';
  }
  if (!m.Func.empty()) {
    h += ",\"fn\":";
    zjson::AppendString(h, m.Func, zjson::Mode::Standard);
  }
  if (m.Args) {
    h += ",\"args\":";
    h += m.Args->empty() ? std::string_view("null") : std::string_view(*m.Args);
  }
  std::string& t = e.tail;
  if (m.Result) {
    h += ",\"result\":";
    e.body = m.Result->empty() ? std::string_view("null") : std::string_view(*m.Result);
  }
  t += ",\"more\":";
  t += std::to_string(m.More);
  if (m.Err) {
    t += ",\"error\":";
    zjson::AppendTo(t, *m.Err);
  }
  if (m.Window != 0) {
    t += ",\"window\":";
    t += std::to_string(m.Window);
  }
  if (m.Credit != 0) {
    t += ",\"credit\":";
    t += std::to_string(m.Credit);
  }
  t += "}\n";
  return e;
}

namespace {


zerr::Error Bad(std::string_view what) { return zerr::Error::Msg(std::string(what)); }

bool KeyIs(std::string_view key, std::string_view name) { return zjson::detail::KeyMatch(key, name, false); }

// The text of a JSON string token (quotes included).
zerr::Result<std::string> StringValue(std::string_view tok, bool hasEscape) {
  if (!hasEscape) return std::string(tok.substr(1, tok.size() - 2));
  std::string out;
  if (auto err = zjson::Unmarshal(tok, out)) return zerr::Fail(err);
  return out;
}

template <class I>
zerr::Error DecimalString(std::string_view tok, bool isString, bool hasEscape, I& out, std::string_view type) {
  if (tok == "null") {
    out = 0;
    return {};
  }
  if (!isString)
    return Bad("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into " + std::string(type));
  auto s = StringValue(tok, hasEscape);
  if (!s) return s.error();
  I x{};
  auto r = std::from_chars(s->data(), s->data() + s->size(), x);
  if (s->empty() || r.ec != std::errc() || r.ptr != s->data() + s->size())
    return Bad("json: invalid use of ,string struct tag, trying to unmarshal \"" + *s + "\" into " + std::string(type));
  out = x;
  return {};
}

// A JSON number member of type int64 (null leaves 0).
zerr::Error Int64Member(std::string_view tok, std::string_view name, std::int64_t& out) {
  if (tok == "null") {
    out = 0;
    return {};
  }
  std::int64_t x = 0;
  auto r = std::from_chars(tok.data(), tok.data() + tok.size(), x);
  if (r.ec != std::errc() || r.ptr != tok.data() + tok.size())
    return Bad("json: cannot unmarshal " + std::string(tok.substr(0, 32)) + " into field " + std::string(name) +
               " of type int64");
  out = x;
  return {};
}

}  // namespace

zerr::Error DecodeMessage(std::string_view text, Message& m) {
  Scanner sc(text);
  sc.ws();
  if (sc.eof()) return Bad("unexpected end of JSON input");
  if (sc.peek() != '{') {
    if (!sc.skipValue()) return Bad("invalid character looking for beginning of value");
    return Bad("json: cannot unmarshal non-object into Go value of type birpc.jsonMessage");
  }
  sc.take('{');
  Message out;
  if (!sc.take('}')) {
    for (;;) {
      sc.ws();
      size_t ks = sc.pos();
      bool kesc;
      if (!sc.skipString(kesc)) return Bad("invalid JSON in message: expected a member name");
      auto key = StringValue(sc.slice(ks, sc.pos()), kesc);
      if (!key) return key.error();
      if (!sc.take(':')) return Bad("invalid JSON in message: expected ':'");
      sc.ws();
      size_t vs = sc.pos();
      bool isString = sc.peek() == '"';
      bool vesc = false;
      bool ok = isString ? sc.skipString(vesc) : sc.skipValue();
      if (!ok) return Bad("invalid JSON in message");
      std::string_view tok = sc.slice(vs, sc.pos());
      const bool isNull = tok == "null";
      zerr::Error err;
      if (KeyIs(*key, "dst")) {
        err = DecimalString(tok, isString, vesc, out.Dst, "int64");
      } else if (KeyIs(*key, "id")) {
        err = DecimalString(tok, isString, vesc, out.ID, "uint64");
      } else if (KeyIs(*key, "type")) {
        if (isNull) {
          out.Type.clear();
        } else if (!isString) {
          err = Bad("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into string");
        } else {
          auto inner = StringValue(tok, vesc);
          if (!inner) return inner.error();
          std::string value;
          if (*inner == "null") {
            value.clear();
          } else if (inner->empty() || inner->front() != '"' || zjson::Unmarshal(*inner, value)) {
            err = Bad("json: invalid use of ,string struct tag, trying to unmarshal " + *inner + " into string");
          }
          if (!err) out.Type = std::move(value);
        }
      } else if (KeyIs(*key, "fn")) {
        if (isNull) {
          out.Func.clear();
        } else if (!isString) {
          err = Bad("json: cannot unmarshal value into field fn of type string");
        } else {
          auto v = StringValue(tok, vesc);
          if (!v) return v.error();
          out.Func = std::move(*v);
        }
      } else if (KeyIs(*key, "args")) {
        if (isNull) out.Args.reset();
        else out.Args.emplace(tok);
      } else if (KeyIs(*key, "result")) {
        if (isNull) out.Result.reset();
        else out.Result.emplace(tok);
      } else if (KeyIs(*key, "more")) {
        err = Int64Member(tok, "more", out.More);
      } else if (KeyIs(*key, "window")) {
        err = Int64Member(tok, "window", out.Window);
      } else if (KeyIs(*key, "credit")) {
        err = Int64Member(tok, "credit", out.Credit);
      } else if (KeyIs(*key, "error")) {
        if (isNull) {
          out.Err.reset();
        } else if (tok.front() != '{') {
          err = Bad("json: cannot unmarshal value into field error of type birpc.Error");
        } else {
          Error e;
          err = zjson::Unmarshal(tok, e);
          if (!err) out.Err = std::move(e);
        }
      }
      if (err) return err;
      if (sc.take(',')) continue;
      if (sc.take('}')) break;
      return Bad("invalid JSON in message: expected ',' or '}'");
    }
  }
  m = std::move(out);
  return {};
}


std::optional<std::pair<std::size_t, std::size_t>> MemberSpan(std::string_view text, std::string_view key) {
  Scanner sc(text);
  if (!sc.take('{')) return std::nullopt;
  std::optional<std::pair<std::size_t, std::size_t>> found;
  if (sc.take('}')) return std::nullopt;
  for (;;) {
    sc.ws();
    size_t ks = sc.pos();
    bool kesc;
    if (!sc.skipString(kesc)) return std::nullopt;
    auto name = StringValue(sc.slice(ks, sc.pos()), kesc);
    if (!name || !sc.take(':')) return std::nullopt;
    sc.ws();
    size_t vs = sc.pos();
    if (!sc.skipValue()) return std::nullopt;
    if (zjson::detail::KeyMatch(*name, key, false)) {
      if (found) return std::nullopt;
      found.emplace(vs, sc.pos());
    }
    if (sc.take(',')) continue;
    if (sc.take('}')) break;
    return std::nullopt;
  }
  return found;
}

namespace {

// A strict walk over JSON without escapes; false means "not sure" (the
// caller then asks the full validator), never "valid" for invalid text.
class QuickValidator {
 public:
  explicit QuickValidator(std::string_view s) : s_(s) {}

  bool run() {
    ws();
    if (!value(0)) return false;
    ws();
    return i_ == s_.size();
  }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool lit(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool string() {
    ++i_;  // the opening quote
    // An escape or a control character: not sure (escapes) or invalid.
    const size_t end = i_ + StringStop(s_.data() + i_, s_.size() - i_);
    if (end >= s_.size() || s_[end] != '"') return false;
    i_ = end + 1;
    return true;
  }
  bool number() {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    size_t n = i_ - digits;
    if (n == 0 || n > 18 || (n > 1 && s_[digits] == '0')) return false;
    // Fractions and exponents go to the full validator.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    return i_ > start;
  }
  bool value(int depth) {
    if (depth > 500 || i_ >= s_.size()) return false;
    char c = s_[i_];
    switch (c) {
      case '"': return string();
      case 't': return lit("true");
      case 'f': return lit("false");
      case 'n': return lit("null");
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        ++i_;
        ws();
        if (i_ < s_.size() && s_[i_] == close) {
          ++i_;
          return true;
        }
        for (;;) {
          if (c == '{') {
            if (i_ >= s_.size() || s_[i_] != '"' || !string()) return false;
            ws();
            if (i_ >= s_.size() || s_[i_] != ':') return false;
            ++i_;
            ws();
          }
          if (!value(depth + 1)) return false;
          ws();
          if (i_ >= s_.size()) return false;
          if (s_[i_] == ',') {
            ++i_;
            ws();
            continue;
          }
          if (s_[i_] != close) return false;
          ++i_;
          return true;
        }
      }
      default: return number();
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

bool IsUtf8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

zerr::Error ValidateJson(std::string_view text, bool utf8Known) {
  // The quick walk takes no escapes (a backslash outside a string is no
  // JSON either), so it needs no separate look for them.
  if ((utf8Known || IsUtf8(text)) && QuickValidator(text).run())
    return {};
  return zjson::Validate(text);
}

}  // namespace birpc
