#include "pkg/util/zerr/error.h"

#include <cctype>
#include <cstring>

namespace zerr {

std::string ErrnoText(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out = s ? s : "unknown error";
  // Keep acronyms ("I/O error") as they are; lower only a capitalised word.
  if (out.size() > 1 && std::isupper(static_cast<unsigned char>(out[0])) &&
      std::islower(static_cast<unsigned char>(out[1]))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

Error Error::Sys(int err) { return {Kind::Sys, err, ErrnoText(err)}; }

Error Error::Path(std::string op, std::string path, int err) {
  Error e{Kind::Path, err, op + " " + path + ": " + ErrnoText(err)};
  e.op_ = std::move(op);
  e.path_ = std::move(path);
  return e;
}

std::string Error::Debug() const {
  switch (kind_) {
    case Kind::None:
      return "<nil>";
    case Kind::Path:
      return "&PathError{Op:" + op_ + " Path:" + path_ + " Err:" + ErrnoText(static_cast<int>(code_)) + "}";
    case Kind::Sys:
      return "Errno{" + std::to_string(code_) + ": " + text_ + "}";
    default:
      return "&Error{Code:" + std::to_string(code_) + " Msg:" + text_ + "}";
  }
}

Error Error::Wrap(std::string_view context) const {
  Error e = *this;
  if (e.kind_ == Kind::None) return e;
  e.kind_ = Kind::Plain;  // a wrapped error no longer is the very sentinel value
  e.text_ = std::string(context) + ": " + text_;
  return e;
}

}  // namespace zerr
