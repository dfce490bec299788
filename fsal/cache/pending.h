// Local changes that the write-back journal still holds for the on-prem
// side. Routines that would replace a file's content from the on-prem side
// ask here first, so that nothing written through the cache is lost before
// it went back.
#pragma once

#include <string_view>

#include "fsal/cache/context.h"

namespace cache {

// Whether the entry (an entry path) has changes not yet written back.
bool WritebackPending(const Export& ex, std::string_view entry);

}  // namespace cache
