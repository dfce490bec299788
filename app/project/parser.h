// The script output parser: copies the outputs that the infrastructure
// script prints (one JSON object, each output a member whose `value` holds
// it) into the record that a phase works on, one rule per output key of the
// phase table, and stops at the first value that cannot be read.
#pragma once

#include <string>
#include <string_view>

#include "model/records.h"
#include "pkg/util/zerr/error.h"

namespace project {

// The record a phase fills; exactly one pointer is set, the one of the
// phase ("init": infra, "apply": compute, "backup": backup, "image": image,
// "hub": hub, "upload": upload).
struct PhaseRecord {
  model::Infra* infra = nullptr;
  model::Compute* compute = nullptr;
  model::Backup* backup = nullptr;
  model::Image* image = nullptr;
  model::Hub* hub = nullptr;
  model::Upload* upload = nullptr;

  // The record's Stdio (none for "image" and "hub").
  model::Stdio* stdio() const;
};

// Appends text to the record's stdout / error (phases "init", "apply",
// "backup" and "upload"; others: nothing).
void appendParseOutput(std::string_view phase, const PhaseRecord& rec, std::string_view text);
void appendParseError(std::string_view phase, const PhaseRecord& rec, std::string_view text);

// Parses the output bytes into the record (the server's VPN flag chooses
// the rules that apply). `output` is appended to the record's stdout first.
// For "init" outside VPN mode the key pair goes into `project`. Returns the
// first failure; members of earlier keys are filled, the failing member
// holds the empty value. Numbers that are not finite or do not fit a
// 64-bit integer fail the read. The failure texts never carry a private
// key: output bytes that are echoed are redacted.
zerr::Error parseTerraOutput(bool vpn, std::string_view phase, std::string_view bytes, std::string_view output,
                             const PhaseRecord& rec, model::Project* project = nullptr);

}  // namespace project
