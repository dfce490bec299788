// The identity provider that every token check trusts: its tenant (issuer),
// the API audience, the claim namespace, and how its key set is reached.
//
// Defaults name the production tenant; the environment overrides them
// (ZYLVANTA_AUTH_*), which is how tests point a program at a local provider.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace idtoken {

struct Settings {
  // HTTPS URL of the tenant, ending in "/"; the `iss` claim must equal it.
  std::string issuer = "https://zylvanta.us.auth0.com/";
  // The API's identifier; the `aud` claim must name it.
  std::string audience = "https://api.zylvanta.com/api/v1";
  // Claim namespace (no trailing "/"): roles under "<ns>/roles", e-mail
  // under "<ns>/email".
  std::string claimNamespace = "https://zylvanta.com";
  // PEM bundle of the CAs that may sign the provider's TLS certificate;
  // empty: the system's trusted roots.
  std::string caFile;
  // Upper bound of one key-set fetch (a single request, never retried).
  std::chrono::milliseconds timeout{10000};
  // How long a fetched key set is used, and the least time between two
  // fetches (see validate.h).
  std::chrono::milliseconds keySetInterval{5000};
  // Set when a setting from the environment was unusable; every check then
  // fails with this text instead of trusting a half-configured provider.
  std::string invalid;

  std::string JwksUrl() const { return issuer + ".well-known/jwks.json"; }
  std::string RoleClaim() const { return claimNamespace + "/roles"; }
  std::string EmailClaim() const { return claimNamespace + "/email"; }

  // Defaults overridden by ZYLVANTA_AUTH_ISSUER, ZYLVANTA_AUTH_AUDIENCE,
  // ZYLVANTA_AUTH_NAMESPACE, ZYLVANTA_AUTH_CA_FILE, ZYLVANTA_AUTH_TIMEOUT
  // and ZYLVANTA_AUTH_KEYSET_INTERVAL ("1500ms", "2s" or plain seconds).
  static Settings FromEnv();
};

// The settings of this process: those given to Configure, else (read once)
// Settings::FromEnv().
Settings Current();
void Configure(Settings s);

// A duration setting: "250ms", "2s" or "2" (seconds); positive and at most an
// hour, else nothing.
std::optional<std::chrono::milliseconds> ParseDuration(std::string v);

}  // namespace idtoken
