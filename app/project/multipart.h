// A multipart/form-data body (RFC 7578) split into its parts, in place: the
// parts are views into the request body, which must outlive them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace project {

struct FormPart {
  std::string name;                     // the form field name
  std::optional<std::string> filename;  // as the client gave it (set for file parts)
  std::string_view data;
};

// The boundary of a "multipart/form-data" content type; an error for any
// other type or a missing or malformed boundary.
zerr::Result<std::string> FormBoundary(std::string_view contentType);

// Splits the body. At most 256 parts with at most 16 KiB of part header
// each; the body must end with the closing delimiter.
zerr::Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary);

}  // namespace project
