#include "pkg/util/envstore/envstore.h"

#include <mutex>
#include <shared_mutex>

extern char** environ;

namespace envstore {
namespace {

struct Store {
  std::shared_mutex mu;
  std::vector<std::pair<std::string, std::string>> vars;  // insertion order, unique names
};

Store& store() {
  static Store* s = [] {
    auto* st = new Store;  // never destroyed: read during exit
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      std::string name(kv.substr(0, eq));
      std::string value(kv.substr(eq + 1));
      bool seen = false;
      for (auto& [n, v] : st->vars) {
        if (n == name) {  // the first entry wins, as getenv sees it
          seen = true;
          break;
        }
      }
      if (!seen) st->vars.emplace_back(std::move(name), std::move(value));
    }
    return st;
  }();
  return *s;
}

}  // namespace

void Init() { (void)store(); }

std::optional<std::string> Lookup(std::string_view name) {
  Store& s = store();
  std::shared_lock lk(s.mu);
  for (const auto& [n, v] : s.vars)
    if (n == name) return v;
  return std::nullopt;
}

std::string Get(std::string_view name) { return Lookup(name).value_or(std::string()); }

bool Set(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      value.find('\0') != std::string_view::npos)
    return false;
  Store& s = store();
  std::unique_lock lk(s.mu);
  for (auto& [n, v] : s.vars) {
    if (n == name) {
      v.assign(value);
      return true;
    }
  }
  s.vars.emplace_back(std::string(name), std::string(value));
  return true;
}

void Unset(std::string_view name) {
  Store& s = store();
  std::unique_lock lk(s.mu);
  std::erase_if(s.vars, [&](const auto& p) { return p.first == name; });
}

std::vector<std::string> Environ() {
  Store& s = store();
  std::shared_lock lk(s.mu);
  std::vector<std::string> out;
  out.reserve(s.vars.size());
  for (const auto& [n, v] : s.vars) out.push_back(n + "=" + v);
  return out;
}

std::optional<std::string> LookupIn(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& kv : env) {
    if (kv.size() > name.size() && kv[name.size()] == '=' && std::string_view(kv).substr(0, name.size()) == name)
      found = kv.substr(name.size() + 1);
  }
  return found;
}

}  // namespace envstore
