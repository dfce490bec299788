// Maps an error to the integer code of the file service.
#pragma once

#include <cstdint>

#include "pkg/util/zerr/error.h"

namespace util_os_error {

// The first rule that holds, looking at the very error value (never at one it
// wraps): invalid argument 22, permission denied 1, already exists 17, does
// not exist 2, file already closed 20010, out of range 10042, too large 27,
// bare EAGAIN 11, bare EBADF 9, any path error 22; anything else, and no error
// at all, 5 (logged as a case not handled).
std::int64_t TryOSErrorCode(const zerr::Error& err);

}  // namespace util_os_error
