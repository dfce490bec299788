#include "pkg/util/zurl/zurl.h"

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

}  // namespace zurl
