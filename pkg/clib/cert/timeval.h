// Durations and instants as gencrt's command line writes them, and the one
// way the tool prints an instant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/util/zerr/error.h"

#include "pkg/util/zjson/json.h"

namespace cert {

// Parses a duration such as "87600h", "1h30m", "1.5s" or "-2m" into
// nanoseconds. Units: ns, us (also µs), ms, s, m, h; a bare "0" is zero.
zerr::Result<std::int64_t> ParseDuration(std::string_view s);

// Parses an RFC 3339 date-time with zone ("2024-05-01T12:00:00Z",
// "2024-05-01T14:00:00.5+02:00") into Unix seconds. A fraction of a second is
// dropped: certificates carry whole seconds only.
zerr::Result<std::int64_t> ParseRFC3339(std::string_view s);

// "2024-05-01 12:00:00 +0000 UTC", the form in which the tool shows instants.
std::string FormatTime(std::int64_t unix_seconds);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
using zjson::CivilFromDays;
using zjson::DaysFromCivil;

}  // namespace cert
