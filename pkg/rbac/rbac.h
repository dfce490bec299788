// A small role-based access policy engine.
//
// The model file is INI-like:
//
//   [request_definition]   r = sub, obj, act
//   [policy_definition]    p = sub, obj, act        (optionally ", eft")
//   [role_definition]      g = _, _                 (optional)
//   [policy_effect]        e = some(where (p.eft == allow))
//   [matchers]             m = g(r.sub, p.sub) && keyMatch(r.obj, p.obj) && regexMatch(r.act, p.act)
//
// Matchers combine ==, !=, &&, ||, !, parentheses, quoted strings, request
// and policy fields and the functions keyMatch (a "*" in the pattern matches
// any run of characters), keyMatch2 (":name" matches one path segment, "*"
// any run), regexMatch (the whole value must match the RE2 pattern, which
// must come from the policy or the model) and g (equal, or inheriting the
// role through "g" policy lines). Effects: allow-override
// "some(where (p.eft == allow))", deny-override "!some(where (p.eft ==
// deny))", and "some(where (p.eft == allow)) && !some(where (p.eft ==
// deny))".
//
// The policy file holds CSV lines "p, ..." and "g, user, role"; fields are
// trimmed, may be double-quoted, and "#" starts a comment line.
//
// Anything the engine does not understand fails the load: a model it cannot
// read in full never turns into a looser check.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/zerr/error.h"

namespace rbac {

class Enforcer {
 public:
  static zerr::Result<std::shared_ptr<const Enforcer>> Load(const std::string& modelFile, const std::string& policyFile);
  static zerr::Result<std::shared_ptr<const Enforcer>> FromText(std::string_view model, std::string_view policy);

  // Whether the request (one value per request field) is allowed. Safe to
  // call from many threads.
  zerr::Result<bool> Enforce(const std::vector<std::string>& request) const;
  zerr::Result<bool> Enforce(std::string_view sub, std::string_view obj, std::string_view act) const {
    return Enforce({std::string(sub), std::string(obj), std::string(act)});
  }

  ~Enforcer();
  struct Impl;

 private:
  explicit Enforcer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Pattern helpers of the matchers, exposed for tests.
bool KeyMatch(std::string_view key, std::string_view pattern);
bool KeyMatch2(std::string_view key, std::string_view pattern);

}  // namespace rbac
