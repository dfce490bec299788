#include "pkg/util/localweb/localweb.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace localweb {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string unbracket(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// The names this service answers to, as a Host header writes them (IPv6
// literals in brackets), lower case.
std::vector<std::string> ownNames(const std::string& listenHost) {
  std::string h = lower(unbracket(listenHost));
  std::vector<std::string> names;
  names.push_back(h.find(':') != std::string::npos ? "[" + h + "]" : h);
  if (IsLoopback(h) && h != "localhost") names.push_back("localhost");
  return names;
}

// Whether hostPort ("name:port", "[v6]:port" or a bare name) is one of the
// names with the port.
bool isLiteral(const std::string& host) {
  std::string h = unbracket(host);
  in_addr a4{};
  in6_addr a6{};
  return ::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// A service bound to every address answers to any address literal (a
// rebound page comes with a name, never with one of these) and "localhost".
bool isWildcard(const std::string& listenHost) {
  std::string h = unbracket(listenHost);
  return h.empty() || h == "0.0.0.0" || h == "::";
}

bool ownHost(const std::string& hostPort, const std::vector<std::string>& names, bool anyLiteral, int port) {
  std::string hp = lower(hostPort);
  std::string p = std::to_string(port);
  std::string name = hp;
  if (hp.ends_with(":" + p)) name = hp.substr(0, hp.size() - p.size() - 1);
  else if (port != 80) return false;
  if (name.empty()) return false;
  if (anyLiteral && (name == "localhost" || (isLiteral(name) && (name.front() == '[' || name.find(':') == std::string::npos))))
    return true;
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool IsLoopback(std::string host) {
  host = lower(unbracket(host));
  if (host == "localhost") return true;
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

std::optional<std::string> Refusal(const httpx::Request& r, const std::string& listenHost, int port) {
  auto names = ownNames(listenHost);
  bool any = isWildcard(listenHost);
  if (!ownHost(r.host, names, any, port)) return "the Host header \"" + r.host + "\" does not name this service";
  if (auto origin = r.header.Lookup("Origin")) {
    std::string o = lower(*origin);
    bool own = o.starts_with("http://") && ownHost(o.substr(7), names, any, port);
    if (!own) return "a cross-site request (Origin \"" + *origin + "\")";
  }
  if (auto site = r.header.Lookup("Sec-Fetch-Site")) {
    std::string s = lower(*site);
    if (s != "same-origin" && s != "none") return "a cross-site request (Sec-Fetch-Site \"" + *site + "\")";
  }
  return std::nullopt;
}

}  // namespace localweb
