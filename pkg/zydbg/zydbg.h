// The debug HTTP API that every client process serves on its debugurl and
// debugport settings (plain HTTP, meant for 127.0.0.1):
//   GET "/"                  the registered methods and their argument fields
//   GET "/debug/{function}"  calls a method with the values of one of eleven
//                            fixed query-key sets; answers its first result
//   GET "/jobqueue"          hands a job (JSON body) to the job queue
//
// Every route refuses (403) a request whose Host does not name the listener
// or that a web page of another site sent (pkg/util/localweb). While Pair is
// empty, "/debug/{function}" is refused (403) altogether: any local process
// or page could otherwise call it. A job takes the client's credential only
// when its request carries X-Zylvanta-Pair equal to a non-empty Pair.
//
// Methods come from one explicit table (Api): a name, the argument record
// type (its zjson field table gives the field names) and the call. "/" and
// the dispatcher read the same table. The argument record is filled from the
// route's variables by field name, case ignored, as the JSON decoder matches
// keys.
//
// Threads: the HTTP server runs each request on a worker thread of its own,
// so a method that waits holds only its request. The table is written by
// RegisterDbgApi before Serve and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/httpx/router.h"
#include "pkg/util/zerr/error.h"
#include "pkg/util/zjson/json.h"
#include "pkg/zysh/zysh.h"

namespace httpx {
class Server;
}

namespace zydbg {

class JobQueue;

// What a debug method gives back: its first result (sent as JSON; an empty
// optional is null) and its error (seen by direct callers only).
template <class T>
struct Ret {
  std::optional<T> value;
  zerr::Error err;
};

// One method as the server sees it.
struct Function {
  std::string name;                 // "Get_file"
  std::vector<std::string> fields;  // the argument record's field names, in order
  // Fills a new argument record from a JSON object of the route's variables
  // and calls the method; the JSON of the first result, or an error when the
  // record cannot be filled.
  std::function<zerr::Result<std::string>(const std::string& varsJson)> call;
};

// A check every method of an API takes before it runs: a refusal text,
// answered as the method's result (a JSON text) whatever the method's own
// result type, or none to let the call go on.
template <class Arg>
using Gate = std::function<std::optional<std::string>(const Arg&)>;

// Builds the entry of a method taking the record Arg: fn(Arg) -> Ret<T>,
// called only when the gate (if any) lets the argument through.
template <zjson::Record Arg, class Fn>
Function Method(std::string name, Fn fn, Gate<Arg> gate = {}) {
  Function f;
  f.name = std::move(name);
  std::apply([&](const auto&... fd) { (f.fields.emplace_back(fd.name), ...); }, Arg::zjson_fields());
  f.call = [fn = std::move(fn), gate = std::move(gate)](const std::string& varsJson) -> zerr::Result<std::string> {
    Arg a{};
    if (auto err = zjson::Unmarshal(varsJson, a)) return zerr::Fail(err);
    if (gate) {
      if (auto refused = gate(a)) return zjson::Marshal(*refused);
    }
    auto r = fn(std::move(a));
    return zjson::Marshal(r.value);
  };
  return f;
}

// A value's methods: the type name (the registration name when none is
// given) and one entry per method.
struct Api {
  std::string typeName;
  std::vector<Function> methods;
};

// The description of one method as GET "/" lists it.
zysh::Dbgfn Describe(const Function& f, const std::string& cookie);

class ZyDbg {
 public:
  bool Onprem = false;  // carried; not used here
  std::string Url;
  std::string Port;
  std::string Pair;  // set before Serve; see above
  std::shared_ptr<httpx::Router> Root;
  std::shared_ptr<httpx::Router> DebugRoot;

  ~ZyDbg();

  // Registers the methods of api under objName (api.typeName when empty):
  // each under the key objName + "_" + method name, listed in the byte order
  // of the method names. Replaces what was registered before.
  void RegisterDbgApi(const Api& api, const std::string& objName);

  // Listens on Url:Port and serves until Stop (or the listener fails);
  // returns the error, logged "Fatal error: Could not listen to ...".
  zerr::Error Serve();
  // Closes the listener at once and gives running requests up to 5 seconds.
  void Stop();
  // The bound port while serving (0 before).
  int BoundPort() const;

  // The job queue that "/jobqueue" feeds; the process's (Initqueue) when
  // none is set.
  void SetJobQueue(std::shared_ptr<JobQueue> q);

  // The router as a handler (tests call it in-process; the Host is then
  // checked against Url and Port).
  void ServeHTTP(httpx::ResponseWriter& w, httpx::Request& r);

  const std::vector<zysh::Dbgfn>& fnlist() const { return fnlist_; }

 private:
  friend std::shared_ptr<ZyDbg> InitZyDbg(const std::string&, const std::string&, const std::string&);
  ZyDbg() = default;
  void GetCli(httpx::ResponseWriter& w, httpx::Request& r);
  void GetDebug(httpx::ResponseWriter& w, httpx::Request& r);
  void queueJob(httpx::ResponseWriter& w, httpx::Request& r);
  // False, with the 403 answered and logged, for a request that is not
  // this listener's own.
  bool admit(httpx::ResponseWriter& w, const httpx::Request& r);

  std::map<std::string, Function> functions_;
  std::vector<zysh::Dbgfn> fnlist_;

  mutable std::mutex mu_;
  std::shared_ptr<httpx::Server> srv_;
  bool stopped_ = false;
  std::shared_ptr<JobQueue> jobs_;
};

// A new debug server for url:port with its routes; the "/debug" routes
// exist only for the type name "debug".
std::shared_ptr<ZyDbg> InitZyDbg(const std::string& url, const std::string& port, const std::string& typeName);

// status and the JSON of payload ("Content-Type: application/json").
void respondJSON(httpx::ResponseWriter& w, int status, const std::string& json);

}  // namespace zydbg
