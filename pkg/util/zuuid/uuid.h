// UUIDs: 16 bytes, written as 36 lower-case hexadecimal characters in the
// groups 8-4-4-4-12. The zero value is the all-zero UUID. In JSON (zjson) a
// UUID is its text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/util/zerr/error.h"

namespace zuuid {

class UUID {
 public:
  std::array<std::uint8_t, 16> bytes{};

  // A random UUID of version 4 (variant RFC 4122) from the kernel's random
  // source; fails only when that source fails.
  static zerr::Result<UUID> NewV4();
  // Parses the 36-character form (either case). Also accepts the forms with
  // braces or a "urn:uuid:" prefix and the 32-digit form without dashes.
  static zerr::Result<UUID> Parse(std::string_view text);

  bool IsZero() const;
  int Version() const { return bytes[6] >> 4; }
  std::string String() const;

  // zjson hooks.
  std::string zjson_text() const { return String(); }
  zerr::Error zjson_parse(std::string_view text);

  friend bool operator==(const UUID&, const UUID&) = default;
};

}  // namespace zuuid
