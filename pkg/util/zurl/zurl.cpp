#include "pkg/util/zurl/zurl.h"

#include <cctype>

namespace zurl {

Parts Split(std::string_view url, std::string_view ends) {
  Parts p;
  std::string_view after = url;
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    p.hasScheme = true;
    p.scheme = url.substr(0, sep);
    after = url.substr(sep + 3);
  }
  auto end = after.find_first_of(ends);
  p.authority = after.substr(0, end);
  if (end != std::string_view::npos) p.rest = after.substr(end);
  return p;
}

bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (!hp.empty() && hp.front() == '[') {
    auto rb = hp.find(']');
    if (rb == std::string_view::npos) return false;
    host = hp.substr(1, rb - 1);
    if (rb + 1 < hp.size() && hp[rb + 1] == ':') port = hp.substr(rb + 2);
    return true;
  }
  auto colon = hp.rfind(':');
  host = hp.substr(0, colon);
  if (colon != std::string_view::npos) port = hp.substr(colon + 1);
  return true;
}

std::string Redact(std::string_view url) {
  auto sep = url.find("://");
  std::size_t from = sep != std::string_view::npos ? sep + 3 : url.starts_with("//") ? 2 : 0;
  auto end = url.find_first_of("/?#", from);
  std::string_view auth = url.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
  auto at = auth.rfind('@');
  if (at == std::string_view::npos) {
    // A password with a raw "/", "?" or "#" ends the host part early and
    // leaves what looks like a port that is not a number: everything up to
    // the last "@" is taken as the user information then.
    auto colon = auth.find(':');
    auto last = url.rfind('@');
    if (colon == std::string_view::npos || last == std::string_view::npos || last < from + colon || auth.starts_with('['))
      return std::string(url);
    std::string_view port = auth.substr(colon + 1);
    bool number = !port.empty();
    for (char c : port) number = number && std::isdigit(static_cast<unsigned char>(c));
    if (number) return std::string(url);
    return std::string(url.substr(0, from + colon + 1)) + "xxxxx" + std::string(url.substr(last));
  }
  auto colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, from + colon + 1));
  out += "xxxxx";
  out += url.substr(from + at);
  return out;
}

}  // namespace zurl
