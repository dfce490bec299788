// Lexical path helpers of the tree copier, and the checks that keep names
// taken from a listing inside the local target root.
//
// Nothing here touches the file system except OpenDirBelow, which walks (and
// optionally creates) a relative directory path below an open directory
// without following a symbolic link at any step.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace zylsnap {

// The usual lexical form: repeated slashes become one, "." elements and a
// final slash go, ".." removes the element before it (kept at the start of a
// relative path, dropped at the root); "" becomes ".".
std::string CleanPath(std::string_view p);

// The non-empty parts joined by one "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// Everything before the last "/" (cleaned; "." without a slash).
std::string DirPath(std::string_view p);

// Whether a text can be one element of a path: not empty, not "." or "..",
// without "/" and without NUL.
bool IsPathElement(std::string_view name);

// Whether the cleaned path p lies at or below the cleaned root, lexically.
// A relative root (".", "out") takes relative paths only; p is below "."
// unless it is absolute or begins with "..".
bool Within(std::string_view root, std::string_view p);

// The elements of a cleaned path below a cleaned root (Within must hold).
std::vector<std::string> ElementsBelow(std::string_view root, std::string_view p);

// Opens the directory reached from dirfd through the given elements, each
// step opened with O_NOFOLLOW so that a symbolic link planted anywhere on
// the way refuses the walk (ELOOP/ENOTDIR). With create, missing directories
// are made with mode 0755 (before the umask); a directory another thread has
// just made is fine. Returns a new descriptor the caller closes.
zerr::Result<int> OpenDirBelow(int dirfd, const std::vector<std::string>& elems, bool create);

}  // namespace zylsnap
