// The value the endpoint tests' functions take and answer: a string and a
// number, {"s": ..., "n": ...} on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "pkg/util/zjson/json.h"

namespace birpctest {

struct Req {
  std::string S;
  std::int64_t N = 0;
  static constexpr auto zjson_fields() { return std::make_tuple(zjson::F("s", &Req::S), zjson::F("n", &Req::N)); }
};
using Rep = Req;

}  // namespace birpctest
