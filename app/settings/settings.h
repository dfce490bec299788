// The project settings of the server: what the project routes, the token
// check, the workload runs and the infrastructure-script runner read about
// the deployment (data root, cloud provider, VPN mode, site tag, the
// server's own Google credentials).
//
// Recorded once at start, before the listener opens, by the set-up of the
// project routes; only read afterwards, without a lock. Nothing records
// them in a server without the control role: readers then see the empty
// defaults.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/util/zerr/error.h"

namespace settings {

struct Infra {
  std::string Root;         // data root: the directory holding terraform_infra.sh
  std::string Provider;     // the server's `cloud` setting: "aws", "azure", "google", "local", ...
  std::string Username;     // recorded; nothing reads it
  bool VPN = false;         // the server runs in VPN mode
  std::int64_t Max_ch_cap = 0;
  std::string GCredential;  // the server's own Google credentials (JSON text), provider "google"
  std::string Siteid;       // site tag
  std::string Zylvanta_network_placement;    // nothing sets or reads it
  std::int64_t Zylvanta_block_outbound = 0;  // no configuration key sets it
};

// Builds the settings from the server's configuration. With provider
// "google" the credentials come from the file that
// GOOGLE_APPLICATION_CREDENTIALS names, else from TF_VAR_google_credentials,
// and both GOOGLE_APPLICATION_CREDENTIALS and GOOGLE_PROJECT are removed
// from the process environment store so that no child inherits them. An
// unreadable credentials file is an error whose text is the fatal line
// "Error reading GOOGLE_APPLICATION_CREDENTIALS file <path>: <error>\n".
zerr::Result<Infra> FromConfig(std::string root, std::string provider, std::string username, bool vpn,
                               std::int64_t maxChCap, std::string siteid);

// Records the process-wide settings (start-up only).
void Record(Infra s);

// The recorded settings (empty defaults before Record).
const Infra& Current();

}  // namespace settings
