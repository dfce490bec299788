#include "pkg/util/zpath/zpath.h"

#include <vector>

namespace zpath {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(e);
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto e : parts) {
    if (e.empty()) continue;
    if (!s.empty()) s += '/';
    s += e;
  }
  return s.empty() ? "" : Clean(s);
}

std::string Dir(std::string_view p) {
  auto s = p.rfind('/');
  return Clean(s == std::string_view::npos ? "" : p.substr(0, s + 1));
}

}  // namespace zpath
