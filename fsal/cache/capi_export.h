// The C interface's export handle: the per-export context it owns (for the
// C++ files behind the C interfaces only).
#pragma once

#include <memory>

#include "fsal/cache/capi.h"
#include "fsal/cache/context.h"

struct zylfs_export {
  std::unique_ptr<cache::Export> ex;
};
