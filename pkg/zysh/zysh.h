// The records with which the debug API describes its methods on GET "/".
// In JSON their keys are the member names.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "pkg/util/zjson/json.h"

namespace zysh {

// One field of a method's argument record.
struct Farg {
  std::string Argname;  // the field name
  std::string Argpre;   // the part of the name before its first "_" (empty for the first field)

  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Argname", &Farg::Argname), zjson::F("Argpre", &Farg::Argpre));
  }
};

// One debug method.
struct Dbgfn {
  std::vector<std::string> Fns;  // the method name split at every "_"
  std::vector<Farg> Fargs;       // the argument record's fields, in order
  std::string Cookie;            // the method's key at the server

  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Fns", &Dbgfn::Fns), zjson::F("Fargs", &Dbgfn::Fargs),
                           zjson::F("Cookie", &Dbgfn::Cookie));
  }
};

}  // namespace zysh
