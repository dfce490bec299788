// Makes an X.509 certificate and its private key: a self-signed CA, or a leaf
// that is self-signed or signed by a CA made before. The key goes to
// <out>.key (PKCS #8, mode 0600) and the certificate to <out>.crt (mode 0644);
// neither file may exist beforehand.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace cert {

enum class Kind { CA, Leaf };

struct Options {
  std::string commonName;
  std::string country;
  std::int64_t durationNs = 0;        // used when notAfter is not given
  std::string keyAlgo = "ecdsa";      // "ecdsa" (P-384) or "rsa" (2048 bits)
  std::optional<std::int64_t> notBefore;  // Unix seconds; now when absent
  std::optional<std::int64_t> notAfter;
  std::vector<std::string> organizations;
  std::vector<std::string> units;
  std::string out;                    // base name of the files to write
  std::string ca;                     // Leaf only: base name of the signing CA's files
  std::vector<std::string> dnsNames;  // Leaf only
  std::vector<std::vector<std::uint8_t>> ips;  // Leaf only: 4 or 16 address bytes
  std::vector<std::string> usages;    // Leaf only: "server-auth", "code-signing"
};

// Parses an IPv4 or IPv6 address into its bytes (4 for IPv4, also for an
// IPv4-mapped IPv6 address; 16 otherwise). Refuses anything else with
// "could not parse IP".
zerr::Result<std::vector<std::uint8_t>> ParseIP(const std::string& text);

// Runs the whole job. A failure comes back as an Error whose text is the
// complete line to show ("error: ..."). warn receives the warning lines.
zerr::Error Generate(Kind kind, Options opts, const std::function<void(std::string_view)>& warn);

}  // namespace cert
