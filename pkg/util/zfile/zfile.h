// Whole-file reads for the small files the programs read at start or on
// demand (settings, policies, credential records).
#pragma once

#include <string>

#include "pkg/util/zerr/error.h"

namespace zfile {

// The file's bytes; an open or read failure names the path and the call.
zerr::Result<std::string> ReadFile(const std::string& path);

}  // namespace zfile
