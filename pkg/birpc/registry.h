// Services and their methods, looked up by full name ("OnpremRpc.Putfile").
//
// A service is registered with an explicit table of its methods. Each method
// has one of two shapes:
//   single:   zerr::Error Method(const Req&, Rep&)
//   streamed: zerr::Error Method(const Req&, birpc::Stream<Rep>&)
// A streamed method hands partial values with Stream::Partial and its final
// value with Stream::Final; it may close the partial side early with
// ClosePartial. The reply's final part is written when the method returns.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/birpc/message.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zjson/json.h"

namespace birpc {

class Endpoint;

// Receives the parts of one streamed reply (implemented by the endpoint).
class Responder {
 public:
  virtual ~Responder() = default;
  // Writes a partial part. False when the reply can no longer reach the
  // caller (its connection was replaced or is gone): stop producing.
  virtual bool PartialRaw(std::string resultJson) = 0;
  // Records the final value; a later one replaces it.
  virtual void FinalRaw(std::string resultJson) = 0;
  virtual void ClosePartial() = 0;
  // Waits until at most n of this reply's partial parts are still queued,
  // not yet taken by the endpoint's writer (which then holds one at a time
  // while it writes it). False when the reply can no longer reach the
  // caller. Lets a producer bound its memory by a slow consumer.
  virtual bool WaitUnsent(std::size_t n) { return true; }
  // The endpoint serving this request.
  virtual Endpoint& Ep() = 0;
};

template <class T>
class Stream {
 public:
  explicit Stream(Responder& r) : r_(r) {}
  bool Partial(const T& v) { return r_.PartialRaw(zjson::Marshal(v)); }
  void Final(const T& v) { r_.FinalRaw(zjson::Marshal(v)); }
  void ClosePartial() { r_.ClosePartial(); }
  bool WaitUnsent(std::size_t n) { return r_.WaitUnsent(n); }
  Endpoint& Ep() { return r_.Ep(); }
  Responder& responder() { return r_; }

 private:
  Responder& r_;
};

// One registered method, erased to the message level.
struct Method {
  std::string name;  // method name without the service
  bool streamed = false;
  // Decodes args, runs the method. Single shape: on success fills resultJson.
  // Streamed shape: produces its parts through the responder.
  std::function<zerr::Error(const Message& req, std::string& resultJson, Responder& r)> invoke;
};

template <class Svc, class Req, class Rep>
Method Single(std::string name, std::shared_ptr<Svc> svc, zerr::Error (Svc::*fn)(const Req&, Rep&)) {
  return Method{std::move(name), false, [svc, fn](const Message& req, std::string& out, Responder&) -> zerr::Error {
                  Req in{};
                  if (req.Args) {
                    if (auto err = zjson::Unmarshal(*req.Args, in)) return err;
                  }
                  Rep rep{};
                  if (auto err = ((*svc).*fn)(in, rep)) return err;
                  out = zjson::Marshal(rep);
                  return {};
                }};
}

template <class Svc, class Req, class Rep>
Method Streamed(std::string name, std::shared_ptr<Svc> svc, zerr::Error (Svc::*fn)(const Req&, Stream<Rep>&)) {
  return Method{std::move(name), true, [svc, fn](const Message& req, std::string&, Responder& r) -> zerr::Error {
                  Req in{};
                  if (req.Args) {
                    if (auto err = zjson::Unmarshal(*req.Args, in)) return err;
                  }
                  Stream<Rep> s(r);
                  return ((*svc).*fn)(in, s);
                }};
}

class Registry {
 public:
  // Registers the methods of a service under "<service>.<method>"; an entry of
  // the same name is replaced. A service without methods is refused with
  // "birpc.RegisterService: type <service> has no exported methods of suitable type".
  zerr::Error TryRegisterService(const std::string& service, std::vector<Method> methods);
  // As TryRegisterService; a refused service is a start-up fault of the
  // program: logs the text and ends the process with status 1.
  void RegisterService(const std::string& service, std::vector<Method> methods);

  std::shared_ptr<const Method> Lookup(const std::string& fullName) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Method>, std::less<>> functions_;
};

std::shared_ptr<Registry> NewRegistry();
// The registry of endpoints built without one; created empty at start.
std::shared_ptr<Registry> DefaultRegistry();

}  // namespace birpc
