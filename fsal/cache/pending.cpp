#include "fsal/cache/pending.h"

namespace cache {

// The write-back journal answers this; until it is part of the layer no
// entry has pending changes.
bool WritebackPending(const Export&, std::string_view) { return false; }

}  // namespace cache
