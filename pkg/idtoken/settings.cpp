#include "pkg/idtoken/settings.h"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace idtoken {
namespace {

std::mutex mu;
std::optional<Settings> current;

}  // namespace

Settings Settings::FromEnv() {
  Settings s;
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  if (auto v = env("ZYLVANTA_AUTH_ISSUER")) s.issuer = *v;
  if (auto v = env("ZYLVANTA_AUTH_AUDIENCE")) s.audience = *v;
  if (auto v = env("ZYLVANTA_AUTH_NAMESPACE")) s.claimNamespace = *v;
  if (auto v = env("ZYLVANTA_AUTH_CA_FILE")) s.caFile = *v;
  if (auto v = env("ZYLVANTA_AUTH_TIMEOUT")) {
    if (auto d = ParseDuration(*v)) s.timeout = *d;
    else s.invalid = "invalid ZYLVANTA_AUTH_TIMEOUT";
  }
  if (auto v = env("ZYLVANTA_AUTH_KEYSET_INTERVAL")) {
    if (auto d = ParseDuration(*v)) s.keySetInterval = *d;
    else s.invalid = "invalid ZYLVANTA_AUTH_KEYSET_INTERVAL";
  }
  // The key set is only ever fetched over HTTPS, from the tenant itself.
  if (!s.issuer.starts_with("https://") || !s.issuer.ends_with("/")) s.invalid = "issuer must be an https URL ending in /";
  return s;
}

Settings Current() {
  std::lock_guard lk(mu);
  if (!current) current = Settings::FromEnv();
  return *current;
}

void Configure(Settings s) {
  std::lock_guard lk(mu);
  current = std::move(s);
}

std::optional<std::chrono::milliseconds> ParseDuration(std::string v) {
  double scale = 1000;
  if (v.ends_with("ms")) {
    scale = 1;
    v.resize(v.size() - 2);
  } else if (v.ends_with("s")) {
    v.resize(v.size() - 1);
  }
  if (v.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (*end != '\0' || !(d > 0) || d * scale > 3600e3) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(d * scale));
}

}  // namespace idtoken
