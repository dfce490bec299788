// Serving a file from disk: content type from the file name (or its first
// bytes), Last-Modified, conditional requests (If-Modified-Since,
// If-Unmodified-Since, If-Range by date) and single byte ranges; HEAD gets
// the header alone. A request for several ranges gets the whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/httpx/http.h"

namespace httpx {

// Answers r with the file at path: 404 "404 page not found" when it is
// missing (or not a regular file), 403 "403 Forbidden" when it cannot be
// read.
void ServeFile(ResponseWriter& w, Request& r, const std::string& path);

// "text/html; charset=utf-8" for "a.html"; "" when the extension is unknown.
std::string TypeByExtension(std::string_view name);

struct ByteRange {
  std::int64_t start, length;
};
// Parses a Range header "bytes=a-b[,c-d...]" against a file of size n.
// nullopt: syntax error or nothing satisfiable (416); otherwise the
// satisfiable ranges, each inside the file.
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view s, std::int64_t n);

}  // namespace httpx
