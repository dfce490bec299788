#include "model/records.h"

namespace model {

zerr::Error BeforeCreate(User& u) {
  auto id = zuuid::UUID::NewV4();
  if (!id) return id.error();
  u.ID = *id;
  return {};
}

}  // namespace model
