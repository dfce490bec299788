// Lexical handling of slash-separated paths: nothing here touches the file
// system. Safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zpath {

// The usual lexical form: repeated slashes become one, "." elements and a
// final slash go, ".." removes the element before it (kept at the start of a
// relative path, dropped at the root); "" becomes ".".
std::string Clean(std::string_view p);

// The non-empty parts joined by one "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> parts);

// Everything before the last "/", cleaned ("." without a slash).
std::string Dir(std::string_view p);

}  // namespace zpath
