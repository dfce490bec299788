// The C interface's handle on a per-export context, shared by the files
// that implement the C interface.
#pragma once

#include <memory>

#include "fsal/cache/context.h"

struct zylfs_export {
  std::unique_ptr<cache::Export> ex;
};
