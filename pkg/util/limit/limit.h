#pragma once

namespace limit {

// Raises the soft limit of open files to the hard limit. Never fails: a
// failure is printed and the process goes on.
void MaxFileLimit();

}  // namespace limit
