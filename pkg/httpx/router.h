// A small request router: exact paths and path prefixes (both with {name}
// or {name:regexp} variables), methods, required query keys, sub-routers,
// middleware. Routes are tried in the order they were added; the first that
// matches serves the request.
//
// - No route matches: 404 "404 page not found".
// - A route matches everything but the method: 405 with an empty body.
// - A sub-router's routes are matched against the full path: the prefix of
//   the route that made the sub-router comes first, so in
//       auto api = root->PathPrefix("/api/v1").Subrouter();
//       api->Path("/run").Methods({"POST"}).Handler(h);
//   h answers "/api/v1/run". A sub-router can also be served on its own
//   (AsHandler), for example behind a middleware chain on another router.
// - Paths are matched exactly: "/a/" is not "/a". A path that is not clean
//   ("/a//b", "/a/../b") is redirected (301) to its clean form.
//
// Routers are built before the server starts and only read afterwards.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/httpx/http.h"

namespace httpx {

class Router;

class Route {
 public:
  // Exact path (template). Replaces an earlier Path/PathPrefix.
  Route& Path(std::string tpl);
  // Path prefix (template): the text at the start of the path.
  Route& PathPrefix(std::string tpl);
  // Methods the route answers ("GET", "POST", ...); none means any.
  Route& Methods(std::vector<std::string> methods);
  // Required query keys, each with a value template: "{name}" takes any
  // value (also empty) into the variable name, "{name:re}" a value matching
  // re, any other text only that exact value.
  Route& Queries(std::vector<std::pair<std::string, std::string>> keyValues);
  Route& Handler(httpx::Handler h);
  // The largest request body this route accepts (else the server's).
  Route& MaxBody(std::size_t bytes);
  // Steps that decide on the request line and header alone (tokens,
  // roles), run first, in order. The server reads the body only for a
  // request they let through; a request they refuse is answered without
  // its body being read (no "100 Continue"), and its connection closed.
  Route& Checks(std::vector<Middleware> steps);
  // A router whose routes hang under this route (its prefix is inherited).
  std::shared_ptr<Router> Subrouter();

 private:
  friend class Router;
  explicit Route(Router* owner) : owner_(owner) {}
  struct Compiled;
  struct QueryMatcher;
  bool matchPathAndQuery(const Request& r, std::map<std::string, std::string>& vars) const;
  bool methodOk(const std::string& m) const;
  void compile();

  Router* owner_;
  std::string tpl_;
  bool prefix_ = false;
  bool hasPath_ = false;  // Path or PathPrefix was given
  std::vector<std::string> methods_;
  std::vector<std::pair<std::string, std::string>> queries_;
  httpx::Handler handler_;
  std::optional<std::size_t> maxBody_;
  std::vector<Middleware> checks_;
  std::shared_ptr<Router> sub_;
  std::shared_ptr<const Compiled> re_;
  std::vector<std::shared_ptr<const QueryMatcher>> qre_;
};

class Router : public std::enable_shared_from_this<Router> {
 public:
  static std::shared_ptr<Router> New();

  Route& NewRoute();
  Route& Path(std::string tpl) { return NewRoute().Path(std::move(tpl)); }
  Route& PathPrefix(std::string tpl) { return NewRoute().PathPrefix(std::move(tpl)); }
  // Path(tpl).Handler(h).
  Route& Handle(std::string tpl, httpx::Handler h) { return Path(std::move(tpl)).Handler(std::move(h)); }

  // Middleware run (in the order added) in front of the handler of every
  // route of this router that matches; not for 404 and 405 answers.
  void Use(Middleware mw) { mws_.push_back(std::move(mw)); }
  void SetNotFound(httpx::Handler h) { notFound_ = std::move(h); }
  void SetMethodNotAllowed(httpx::Handler h) { methodNotAllowed_ = std::move(h); }
  // Redirect paths that are not clean (on by default).
  void SetCleanPathRedirect(bool on) { cleanRedirect_ = on; }

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // This router as a handler (it keeps the router alive).
  httpx::Handler AsHandler() const;

  struct Match {
    httpx::Handler handler;  // with the middleware of the routers passed
    std::map<std::string, std::string> vars;
    std::optional<std::size_t> maxBody;
    bool methodMismatch = false;
    bool checked = false;  // a route on the way has Checks: the body waits for them
  };
  // Finds the route for a request; false when none matches (methodMismatch
  // tells 405 from 404).
  bool Find(const Request& r, Match& m) const;
  // The body limit of the route that would serve r, if it sets one.
  std::optional<std::size_t> BodyLimit(const Request& r) const;
  // Whether the route that would serve r reads its body only after checks.
  bool DefersBody(const Request& r) const;

 private:
  friend class Route;
  Router() = default;
  std::string base_;  // path template inherited from the parent route
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Middleware> mws_;
  httpx::Handler notFound_, methodNotAllowed_;
  bool cleanRedirect_ = true;
};

}  // namespace httpx
