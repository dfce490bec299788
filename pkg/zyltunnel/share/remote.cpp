#include "pkg/zyltunnel/share/remote.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>

namespace share {

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// What a URL parser takes as a host: no ASCII control character and every
// "%" starting an escape of two hexadecimal digits.
bool HostAccepted(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    }
  }
  return true;
}

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool PlainHost(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h)
    if (!NameChar(c)) return false;
  return true;
}

// Brackets around an IPv6 address and nothing else: the resolver would
// take a name or an IPv4 form between them too ("[127.1]"), and dial it.
bool BracketedV6(std::string_view h) {
  if (h.size() < 4 || h.size() > 2 + INET6_ADDRSTRLEN || h.front() != '[' || h.back() != ']') return false;
  std::string inner(h.substr(1, h.size() - 2));
  for (char c : inner)
    if (!IsHex(c) && c != ':' && c != '.') return false;
  in6_addr a;
  return ::inet_pton(AF_INET6, inner.c_str(), &a) == 1;
}

bool PortText(std::string_view p, bool zeroOk) {
  if (!AllDigits(p) || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) v = v * 10 + static_cast<unsigned>(c - '0');
  return v <= 65535 && (zeroOk || v > 0);
}

zerr::Error InvalidAddress() { return zerr::Error::Msg("invalid address"); }

}  // namespace

zerr::Error CheckDialTarget(std::string_view hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return InvalidAddress();
  auto host = hostport.substr(0, colon);
  if (!(PlainHost(host) || BracketedV6(host)) || !PortText(hostport.substr(colon + 1), false)) return InvalidAddress();
  return {};
}

zerr::Error CheckListenAddress(std::string_view host, std::string_view port) {
  if (!PlainHost(host) || !PortText(port, true)) return InvalidAddress();
  return {};
}

std::string Remote::Target() const {
  if (Socks) return std::string(kSocksTarget);
  return RemoteHost + ":" + RemotePort;
}

std::string Remote::String() const {
  std::string s = Reverse ? "R:" : "";
  return s + LocalHost + ":" + LocalPort + "=>" + Target();
}

zerr::Result<Remote> DecodeRemote(std::string_view text) {
  Remote r;
  if (text.starts_with("R:")) {
    text.remove_prefix(2);
    r.Reverse = true;
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() > 4) return zerr::Fail(zerr::Error::Msg("Invalid remote"));
  for (std::size_t i = parts.size(); i-- > 0;) {
    auto p = parts[i];
    if (i == parts.size() - 1 && p == kSocksTarget) {
      if (r.Reverse) return zerr::Fail(zerr::Error::Msg("'socks' incompatible with reverse port forwarding"));
      r.Socks = true;
      continue;
    }
    if (AllDigits(p)) {
      if (!r.Socks && r.RemotePort.empty()) r.RemotePort = std::string(p);
      r.LocalPort = std::string(p);
      continue;
    }
    if (!r.Socks && r.RemotePort.empty() && r.LocalPort.empty())
      return zerr::Fail(zerr::Error::Msg("Missing ports"));
    if (!HostAccepted(p)) return zerr::Fail(zerr::Error::Msg("Invalid host"));
    if (!r.Socks && r.RemoteHost.empty()) r.RemoteHost = std::string(p);
    else r.LocalHost = std::string(p);
  }
  if (r.LocalHost.empty()) r.LocalHost = r.Socks ? "127.0.0.1" : "0.0.0.0";
  if (r.Socks && r.LocalPort.empty()) r.LocalPort = "1080";
  if (!r.Socks && r.RemoteHost.empty()) r.RemoteHost = "0.0.0.0";
  return r;
}

zerr::Result<Config> DecodeConfig(std::string_view data) {
  Config c;
  auto first = data.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || data[first] != '{' || zjson::Unmarshal(data, c)) return zerr::Fail(zerr::Error::Msg("Invalid JSON config"));
  return c;
}

std::string EncodeConfig(const Config& c) { return zjson::Marshal(c); }

}  // namespace share
