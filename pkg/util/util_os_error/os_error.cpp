#include "pkg/util/util_os_error/os_error.h"

#include <cerrno>

#include "pkg/util/zlog/log.h"

namespace util_os_error {

std::int64_t TryOSErrorCode(const zerr::Error& err) {
  using zerr::Kind;
  switch (err.kind()) {
    case Kind::Invalid: return 22;
    case Kind::Permission: return 1;
    case Kind::Exist: return 17;
    case Kind::NotExist: return 2;
    case Kind::Closed: return 20010;
    case Kind::OutOfRange: return 10042;
    case Kind::TooLarge: return 27;
    case Kind::Sys:
      if (err.code() == EAGAIN) return 11;
      if (err.code() == EBADF) return 9;
      break;
    case Kind::Path: return 22;
    default: break;
  }
  zlog::Printf("util_os_error: case not handled: {} \n", err.Debug());
  return 5;
}

}  // namespace util_os_error
