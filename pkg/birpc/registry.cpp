#include "pkg/birpc/registry.h"

#include <cstdlib>
#include <mutex>

#include "pkg/util/zlog/log.h"

namespace birpc {

zerr::Error Registry::TryRegisterService(const std::string& service, std::vector<Method> methods) {
  if (methods.empty())
    return zerr::Error::Msg("birpc.RegisterService: type " + service + " has no exported methods of suitable type");
  for (const auto& m : methods) {
    if (m.name.empty() || !m.invoke)
      return zerr::Error::Msg("birpc.RegisterService: method " + service + "." + m.name +
                              " is missing request/reply arguments");
  }
  std::unique_lock lk(mu_);
  for (auto& m : methods) {
    std::string full = service + "." + m.name;
    functions_[full] = std::make_shared<const Method>(std::move(m));
  }
  return {};
}

void Registry::RegisterService(const std::string& service, std::vector<Method> methods) {
  if (auto err = TryRegisterService(service, std::move(methods))) {
    zlog::Print(err.text());
    std::exit(1);
  }
}

std::shared_ptr<const Method> Registry::Lookup(const std::string& fullName) const {
  std::shared_lock lk(mu_);
  auto it = functions_.find(fullName);
  if (it == functions_.end()) return nullptr;
  return it->second;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

std::shared_ptr<Registry> DefaultRegistry() {
  static std::shared_ptr<Registry> dummyRegistry = NewRegistry();
  return dummyRegistry;
}

}  // namespace birpc
