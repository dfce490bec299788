#include "pkg/httpx/router.h"

#include <re2/re2.h>

#include "pkg/util/zlog/log.h"

namespace httpx {

struct Route::Compiled {
  std::unique_ptr<RE2> re;
  std::vector<std::string> names;  // variable i is the group named "v<i>"
  std::vector<int> groups;         // its capture group number
};

struct Route::QueryMatcher {
  std::string key;
  std::string literal;      // exact value when re is null
  std::unique_ptr<RE2> re;  // full-match pattern for a template
  std::string var;          // variable name ("" for a literal)
};

namespace {

// Splits a template into literal text and {name[:re]} pieces; the regexp of
// the whole (anchored at the start) and the variable names.
bool templateRegexp(const std::string& tpl, const std::string& defaultPattern, std::string& out,
                    std::vector<std::string>& names) {
  size_t i = 0;
  while (i < tpl.size()) {
    size_t open = tpl.find('{', i);
    if (open == std::string::npos) {
      out += RE2::QuoteMeta(tpl.substr(i));
      break;
    }
    out += RE2::QuoteMeta(tpl.substr(i, open - i));
    int depth = 0;
    size_t close = open;
    for (; close < tpl.size(); ++close) {
      if (tpl[close] == '{') ++depth;
      else if (tpl[close] == '}' && --depth == 0) break;
    }
    if (close >= tpl.size()) return false;
    std::string inner = tpl.substr(open + 1, close - open - 1);
    size_t colon = inner.find(':');
    std::string name = inner.substr(0, colon);
    std::string pat = colon == std::string::npos ? defaultPattern : inner.substr(colon + 1);
    if (name.empty() || pat.empty()) return false;
    out += "(?P<v" + std::to_string(names.size()) + ">" + pat + ")";
    names.push_back(name);
    i = close + 1;
  }
  return true;
}

// A template that does not compile is a programming error of the code that
// builds the routes; it never matches and says so once.
std::unique_ptr<RE2> compileOrLog(const std::string& pattern, const std::string& tpl) {
  RE2::Options opt;
  opt.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opt);
  if (!re->ok()) {
    zlog::Printf("httpx: bad route template {}: {}", tpl, re->error());
    return nullptr;
  }
  return re;
}

}  // namespace

Route& Route::Path(std::string tpl) {
  tpl_ = std::move(tpl);
  prefix_ = false;
  hasPath_ = true;
  compile();
  return *this;
}

Route& Route::PathPrefix(std::string tpl) {
  tpl_ = std::move(tpl);
  prefix_ = true;
  hasPath_ = true;
  compile();
  return *this;
}

Route& Route::Methods(std::vector<std::string> methods) {
  methods_ = std::move(methods);
  return *this;
}

Route& Route::Queries(std::vector<std::pair<std::string, std::string>> kv) {
  for (auto& [k, v] : kv) {
    auto q = std::make_shared<QueryMatcher>();
    q->key = k;
    std::vector<std::string> names;
    std::string pat;
    if (v.size() >= 2 && v.front() == '{' && v.back() == '}' && templateRegexp(v, ".*", pat, names) &&
        names.size() == 1) {
      q->re = compileOrLog(pat, v);
      q->var = names[0];
      if (!q->re) continue;
    } else {
      q->literal = v;
    }
    qre_.push_back(std::move(q));
  }
  return *this;
}

Route& Route::Handler(httpx::Handler h) {
  handler_ = std::move(h);
  return *this;
}

Route& Route::MaxBody(std::size_t bytes) {
  maxBody_ = bytes;
  return *this;
}

Route& Route::Checks(std::vector<Middleware> steps) {
  checks_ = std::move(steps);
  return *this;
}

namespace {
// The checks of a route in front of its handler, with the body read between.
Handler checkedThenBody(const std::vector<Middleware>& checks, Handler h) {
  return Chain(checks, [h = std::move(h)](ResponseWriter& w, Request& r) {
    if (ReadBody(w, r)) h(w, r);
  });
}
}  // namespace

std::shared_ptr<Router> Route::Subrouter() {
  if (!sub_) {
    sub_ = Router::New();
    sub_->base_ = owner_->base_ + (hasPath_ ? tpl_ : "");
  }
  return sub_;
}

void Route::compile() {
  auto c = std::make_shared<Compiled>();
  std::string full = owner_->base_ + tpl_;
  std::string pat;
  if (templateRegexp(full, "[^/]+", pat, c->names)) {
    c->re = compileOrLog(pat + (prefix_ ? "" : "$"), full);
    if (c->re) {
      const auto& named = c->re->NamedCapturingGroups();
      for (size_t i = 0; i < c->names.size(); ++i) c->groups.push_back(named.at("v" + std::to_string(i)));
    }
  } else {
    zlog::Printf("httpx: bad route template {}", full);
  }
  re_ = std::move(c);
}

bool Route::matchPathAndQuery(const Request& r, std::map<std::string, std::string>& vars) const {
  if (!re_ || !re_->re) return false;
  const RE2& re = *re_->re;
  int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
  if (!re.Match(r.path, 0, r.path.size(), RE2::ANCHOR_START, groups.data(), n + 1)) return false;
  for (size_t i = 0; i < re_->names.size(); ++i) {
    const auto& g = groups[static_cast<size_t>(re_->groups[i])];
    vars[re_->names[i]] = std::string(g.data(), g.size());
  }
  for (const auto& q : qre_) {
    bool found = false;
    for (const auto& [k, v] : r.QueryPairs()) {
      if (k != q->key) continue;
      if (q->re ? RE2::FullMatch(v, *q->re) : v == q->literal) {
        if (!q->var.empty()) vars[q->var] = v;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool Route::methodOk(const std::string& m) const {
  if (methods_.empty()) return true;
  for (const auto& x : methods_)
    if (x == m) return true;  // methods are case-sensitive
  return false;
}

std::shared_ptr<Router> Router::New() { return std::shared_ptr<Router>(new Router()); }

Route& Router::NewRoute() {
  routes_.push_back(std::unique_ptr<Route>(new Route(this)));
  Route& rt = *routes_.back();
  rt.prefix_ = true;  // until Path/PathPrefix: everything under this router's prefix
  rt.compile();
  return rt;
}

bool Router::Find(const Request& r, Match& m) const {
  bool mismatch = false;
  for (const auto& rt : routes_) {
    std::map<std::string, std::string> vars;
    if (!rt->matchPathAndQuery(r, vars)) continue;
    if (!rt->methodOk(r.method)) {
      mismatch = true;
      continue;
    }
    if (rt->sub_) {
      Match inner;
      if (rt->sub_->Find(r, inner)) {
        m = std::move(inner);
        if (!m.maxBody) m.maxBody = rt->maxBody_;
        if (!rt->checks_.empty()) {
          m.handler = checkedThenBody(rt->checks_, std::move(m.handler));
          m.checked = true;
        }
        for (auto it = mws_.rbegin(); it != mws_.rend(); ++it) m.handler = (*it)(m.handler);
        return true;
      }
      mismatch |= inner.methodMismatch;
      continue;
    }
    if (!rt->handler_) continue;
    m.handler = rt->checks_.empty() ? rt->handler_ : checkedThenBody(rt->checks_, rt->handler_);
    m.checked = !rt->checks_.empty();
    m.vars = std::move(vars);
    m.maxBody = rt->maxBody_;
    m.methodMismatch = false;
    for (auto it = mws_.rbegin(); it != mws_.rend(); ++it) m.handler = (*it)(m.handler);
    return true;
  }
  m.methodMismatch = mismatch;
  return false;
}

std::optional<std::size_t> Router::BodyLimit(const Request& r) const {
  Match m;
  if (Find(r, m)) return m.maxBody;
  return std::nullopt;
}

bool Router::DefersBody(const Request& r) const {
  Match m;
  return Find(r, m) && m.checked;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (cleanRedirect_ && !r.path.empty()) {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      std::string loc = PathEscape(clean);
      if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
      w.Header().Set("Location", loc);
      w.WriteHeader(301);
      return;
    }
  }
  Match m;
  if (Find(r, m)) {
    for (auto& [k, v] : m.vars) r.vars[k] = v;
    m.handler(w, r);
    return;
  }
  if (m.methodMismatch) {
    if (methodNotAllowed_) methodNotAllowed_(w, r);
    else MethodNotAllowed(w, r);
    return;
  }
  if (notFound_) notFound_(w, r);
  else NotFound(w, r);
}

httpx::Handler Router::AsHandler() const {
  auto self = shared_from_this();
  return [self](ResponseWriter& w, Request& r) { self->ServeHTTP(w, r); };
}

}  // namespace httpx
