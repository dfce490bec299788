#include "pkg/zydbg/zydbg.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "pkg/httpx/server.h"
#include "pkg/util/localweb/localweb.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zsecret/zsecret.h"
#include "pkg/util/zthread/zthread.h"
#include "pkg/zydbg/jobqueue.h"
#include "pkg/util/zstr/zstr.h"

namespace zydbg {

namespace {

// The query-key sets of "/debug/{function}", in the order they are tried:
// (query key, variable name).
using KeySet = std::vector<std::pair<std::string, std::string>>;
const std::vector<KeySet>& keySets() {
  auto same = [](std::initializer_list<const char*> keys) {
    KeySet s;
    for (const char* k : keys) s.emplace_back(k, k);
    return s;
  };
  static const std::vector<KeySet> sets = {
      same({"pair", "mount_paths", "paths", "upload_filter", "download_filter", "upload_depth", "download_depth",
            "sync_depth", "hybrid_depth", "upload_include", "upload_exclude", "download_include",
            "download_exclude", "hybrid_include", "hybrid_exclude", "reset_log_tag", "reset_appendlog",
            "stream_depth"}),
      same({"pair", "filename", "loc_dirname"}),
      same({"pair", "linkname"}),
      same({"pair", "filename"}),
      same({"pair", "dirname"}),
      same({"pair", "mountpath", "metadir"}),
      same({"pair", "cachedir", "customer", "name", "src", "dst", "filter", "url", "port", "debug",
            "remote_repo_path"}),
      same({"pair", "infrafile"}),
      same({"pair", "command"}),
      KeySet{{"pair", "pair"}, {"Life", "life"}, {"Params", "params"}},
      same({"pair", "zylrunpath", "project", "idletime"}),
  };
  return sets;
}

}  // namespace

zysh::Dbgfn Describe(const Function& f, const std::string& cookie) {
  zysh::Dbgfn d;
  d.Fns = zstr::SplitAll(f.name, '_');
  for (size_t i = 0; i < f.fields.size(); ++i) {
    zysh::Farg a;
    a.Argname = f.fields[i];
    size_t u = a.Argname.find('_');
    if (i > 0 && u != std::string::npos) a.Argpre = a.Argname.substr(0, u);
    d.Fargs.push_back(std::move(a));
  }
  d.Cookie = cookie;
  return d;
}

void respondJSON(httpx::ResponseWriter& w, int status, const std::string& json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (auto err = w.Write(json)) zlog::Printf("Failed to write the response body: {}", err.text());
}

std::shared_ptr<ZyDbg> InitZyDbg(const std::string& url, const std::string& port, const std::string& typeName) {
  std::shared_ptr<ZyDbg> d(new ZyDbg());
  d->Url = url;
  d->Port = port;
  d->Root = httpx::Router::New();
  ZyDbg* self = d.get();  // the routes live in the ZyDbg's own router
  d->Root->Path("/").Methods({"GET"}).Handler([self](auto& w, auto& r) { self->GetCli(w, r); });
  d->Root->Path("/jobqueue").Methods({"GET"}).Handler([self](auto& w, auto& r) { self->queueJob(w, r); });
  if (typeName == "debug") {
    d->DebugRoot = d->Root->PathPrefix("/debug").Subrouter();
    for (const auto& set : keySets()) {
      std::vector<std::pair<std::string, std::string>> q;
      for (const auto& [key, var] : set) q.emplace_back(key, "{" + var + "}");
      d->DebugRoot->Path("/{function}").Methods({"GET"}).Queries(std::move(q)).Handler([self](auto& w, auto& r) {
        self->GetDebug(w, r);
      });
    }
  }
  return d;
}

ZyDbg::~ZyDbg() {
  std::shared_ptr<httpx::Server> s;
  {
    std::lock_guard lk(mu_);
    s = std::move(srv_);
  }
  if (s) s->Stop();
}

void ZyDbg::RegisterDbgApi(const Api& api, const std::string& objName) {
  std::string name = objName.empty() ? api.typeName : objName;
  std::vector<const Function*> sorted;
  for (const auto& f : api.methods) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Function* a, const Function* b) { return a->name < b->name; });
  std::map<std::string, Function> fns;
  std::vector<zysh::Dbgfn> list;
  for (const Function* f : sorted) {
    std::string key = name + "_" + f->name;
    list.push_back(Describe(*f, key));
    fns[key] = *f;
  }
  functions_ = std::move(fns);
  fnlist_ = std::move(list);
}

void ZyDbg::ServeHTTP(httpx::ResponseWriter& w, httpx::Request& r) { Root->ServeHTTP(w, r); }

bool ZyDbg::admit(httpx::ResponseWriter& w, const httpx::Request& r) {
  int port = BoundPort();
  if (port == 0) port = std::atoi(Port.c_str());
  auto why = localweb::Refusal(r, Url, port);
  if (!why) return true;
  zlog::Printf("debug API: refused {} {} from {}: {}", r.method, r.path, r.remoteAddr, *why);
  respondJSON(w, 403, zjson::Marshal("Refused: " + *why));
  return false;
}

void ZyDbg::GetCli(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!admit(w, r)) return;
  respondJSON(w, 200, zjson::Marshal(fnlist_));
}

void ZyDbg::GetDebug(httpx::ResponseWriter& w, httpx::Request& r) {
  if (!admit(w, r)) return;
  if (Pair.empty()) {
    // An empty key would match any caller's empty key: with nothing to tell
    // the user's own tools from another local process, nothing is served.
    static const std::string why =
        "Auth Pair Failed: this client has no pair setting, so its debug API is closed; set pair to use it";
    zlog::Printf("debug API: refused {}: {}", r.path, why);
    respondJSON(w, 403, zjson::Marshal(why));
    return;
  }
  auto vars = r.vars;
  std::string fname = vars["function"];
  auto it = functions_.find("debug_" + fname);
  if (it == functions_.end()) {
    zlog::Printf("debug method lookup failed: {}", fname);
    respondJSON(w, 200, "\"\"");
    return;
  }
  vars.erase("function");
  auto out = it->second.call(zjson::Marshal(vars));
  if (!out) {
    zlog::Printf("debug method {}: arguments: {}", fname, out.error().text());
    respondJSON(w, 200, "\"\"");
    return;
  }
  respondJSON(w, 200, *out);
}

void ZyDbg::SetJobQueue(std::shared_ptr<JobQueue> q) {
  std::lock_guard lk(mu_);
  jobs_ = std::move(q);
}

void ZyDbg::queueJob(httpx::ResponseWriter& w, httpx::Request& r) {
  auto answer = [&](int status, const std::string& json) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(json);
  };
  if (!admit(w, r)) return;
  model::Jobqueue jq;
  if (auto err = zjson::Unmarshal(r.body, jq)) {
    // The body may carry credentials or input files: only its size is logged.
    zlog::Printf("jobqueue: decoding a body of {} bytes: {}", r.body.size(), err.text());
    jq.Job.Stdio.Error = "Bad request";
    answer(400, zjson::Marshal(jq));
    return;
  }
  std::shared_ptr<JobQueue> q;
  {
    std::lock_guard lk(mu_);
    q = jobs_;
  }
  if (!q) q = ProcessQueue();
  if (!q) {
    answer(503, zjson::Marshal(std::string("job queue not started")));
    return;
  }
  // The caller proves it may use the client's credential by knowing the
  // pairing string; anyone else's job goes out without one.
  std::string given = r.header.Get("X-Zylvanta-Pair");
  bool credential = !Pair.empty() && zsecret::Equal(given, Pair);
  q->Put(std::move(jq), credential);
  answer(200, zjson::Marshal(q->TakeResults()));
}

zerr::Error ZyDbg::Serve() {
  // A local API whose methods may wait many minutes for the session: no
  // time-outs, and job bodies as large as the job queue carries.
  httpx::ServerOptions opts;
  opts.maxBody = 64u << 20;
  opts.tlsHandshakeTimeout = opts.headerTimeout = opts.idleTimeout = opts.bodyTimeout = opts.writeTimeout =
      std::chrono::milliseconds::zero();
  auto srv = std::make_shared<httpx::Server>(std::shared_ptr<const httpx::Router>(Root), opts);
  std::string addr = Url + ":" + Port;
  zerr::Error err = srv->Listen(addr);
  if (!err) {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return {};
      srv_ = srv;
    }
    err = srv->Serve();
  }
  if (err) zlog::Printf("Fatal error: Could not listen to {}  {} {}\n", Port, Url, err.text());
  return err;
}

int ZyDbg::BoundPort() const {
  std::lock_guard lk(mu_);
  return srv_ ? srv_->Port() : 0;
}

void ZyDbg::Stop() {
  std::shared_ptr<httpx::Server> s;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    s = srv_;
  }
  if (!s) return;
  // The server waits for its handlers; a debug method may wait for minutes.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  if (auto err = zthread::Background().Go([s, done] {
        s->Stop();
        done->set_value();
      })) {
    s->Stop();  // with no thread to wait beside, it is waited for whole
    return;
  }
  (void)fut.wait_for(std::chrono::seconds(5));
}

}  // namespace zydbg
