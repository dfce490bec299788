#include "app/settings/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/util/envstore/envstore.h"
#include "pkg/util/zfile/zfile.h"

namespace settings {
namespace {

Infra& stored() {
  static Infra s;
  return s;
}

}  // namespace

zerr::Result<Infra> FromConfig(std::string root, std::string provider, std::string username, bool vpn,
                               std::int64_t maxChCap, std::string siteid) {
  Infra s;
  s.Root = std::move(root);
  s.Provider = std::move(provider);
  s.Username = std::move(username);
  s.VPN = vpn;
  s.Max_ch_cap = maxChCap;
  s.Siteid = std::move(siteid);
  if (s.Provider == "google") {
    std::string file = envstore::Get("GOOGLE_APPLICATION_CREDENTIALS");
    if (!file.empty()) {
      auto text = zfile::ReadFile(file);
      if (!text)
        return zerr::Fail(zerr::Error::Msg("Error reading GOOGLE_APPLICATION_CREDENTIALS file " + file + ": " +
                                           text.error().text() + "\n"));
      s.GCredential = std::move(*text);
    } else {
      s.GCredential = envstore::Get("TF_VAR_google_credentials");
    }
    envstore::Unset("GOOGLE_APPLICATION_CREDENTIALS");
    envstore::Unset("GOOGLE_PROJECT");
  }
  return s;
}

void Record(Infra s) { stored() = std::move(s); }

const Infra& Current() { return stored(); }

}  // namespace settings
