// zylidp: the local identity provider that tests run in place of the real
// one. See `zylidp --help`.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "pkg/httpx/server.h"
#include "pkg/idtoken/settings.h"
#include "tools/zylidp/flows.h"
#include "tools/zylidp/idp.h"

namespace {

// What the key-set route does for the next requests.
struct FailSwitch {
  std::mutex mu;
  std::condition_variable cv;
  long remaining = 0;  // < 0: every request fails
  std::string mode = "status";
  std::atomic<long> hits{0};
  bool stopping = false;
};

bool writeFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int serve(const std::string& dir, const std::string& listen, const std::string& portFile, long failN,
          const std::string& failMode, const std::string& clientId) {
  if (auto e = zylidp::EnsureMaterial(dir)) {
    std::fprintf(stderr, "zylidp: %s\n", e.text().c_str());
    return 1;
  }
  auto jwks = zylidp::JwksDocument(dir);
  if (!jwks) {
    std::fprintf(stderr, "zylidp: %s\n", jwks.error().text().c_str());
    return 1;
  }
  FailSwitch sw;
  sw.remaining = failN;
  sw.mode = failMode;
  zylidp::Flows flows(dir, clientId);

  httpx::Handler h = [&](httpx::ResponseWriter& w, httpx::Request& r) {
    if (flows.Handle(w, r)) return;
    if (r.path == "/.well-known/jwks.json" && r.method == "GET") {
      sw.hits++;
      if (flows.Scripted(w, r)) return;
      std::unique_lock lk(sw.mu);
      if (sw.remaining != 0) {
        if (sw.remaining > 0) --sw.remaining;
        if (sw.mode == "hang") {
          // Never answers; released when the provider stops.
          sw.cv.wait_for(lk, std::chrono::minutes(5), [&] { return sw.stopping; });
          return;
        }
        lk.unlock();
        httpx::Error(w, "key set unavailable (test switch)", 503);
        return;
      }
      lk.unlock();
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(*jwks);
      return;
    }
    if (r.path == "/control/jwks-fail" && r.method == "POST") {
      auto n = r.Query("n");
      std::string mode = r.Query("mode").value_or("status");
      char* end = nullptr;
      long v = n ? std::strtol(n->c_str(), &end, 10) : 0;
      if (!n || *end != '\0' || (mode != "status" && mode != "hang")) {
        httpx::Error(w, "want n=<count, -1 for always> and mode=status|hang", 400);
        return;
      }
      std::lock_guard lk(sw.mu);
      sw.remaining = v;
      sw.mode = mode;
      sw.cv.notify_all();
      (void)w.Write("ok\n");
      return;
    }
    if (r.path == "/control/jwks-hits" && r.method == "GET") {
      (void)w.Write(std::to_string(sw.hits.load()) + "\n");
      return;
    }
    httpx::NotFound(w, r);
  };

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  httpx::Server server(h);
  if (auto e = server.ListenTLS(listen, dir + "/tls.pem", dir + "/tls.key")) {
    std::fprintf(stderr, "zylidp: %s\n", e.text().c_str());
    return 1;
  }
  std::string host = listen.substr(0, listen.rfind(':'));
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  std::string issuer = "https://" + host + ":" + std::to_string(server.Port()) + "/";
  flows.SetIssuer(issuer);
  if (!writeFile(dir + "/issuer", issuer + "\n") ||
      (!portFile.empty() && !writeFile(portFile, std::to_string(server.Port()) + "\n"))) {
    std::fprintf(stderr, "zylidp: cannot write the issuer or port file\n");
    return 1;
  }
  if (auto e = server.Start()) {
    std::fprintf(stderr, "zylidp: %s\n", e.text().c_str());
    return 1;
  }
  std::printf("zylidp: serving %s (CA %s/ca.pem)\n", issuer.c_str(), dir.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  {
    std::lock_guard lk(sw.mu);
    sw.stopping = true;
    sw.cv.notify_all();
  }
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "zylidp: a local identity provider for tests. It serves a key set (JWKS with kid and x5c) over HTTPS\n"
      "with a certificate of its own test CA, and mints tokens signed by its keys."};
  app.require_subcommand(1);
  std::string dir;

  auto* init = app.add_subcommand("init", "Create the CA, the TLS certificate and the signing keys under --dir");
  init->add_option("--dir", dir, "Provider directory")->required();

  std::string listen = "127.0.0.1:0", portFile, failMode = "status", clientId = "zylidpTestClient0123456789abcdef";
  long failN = 0;
  auto* srv = app.add_subcommand(
      "serve",
      "Serve GET /.well-known/jwks.json until SIGINT/SIGTERM; writes <dir>/issuer.\n"
      "Login routes: GET / (200), GET /authorize (PKCE S256; redirects with a code), POST /oauth/device/code,\n"
      "POST /oauth/token (grants authorization_code with code_verifier, device_code, refresh_token).\n"
      "Test switches: POST /control/jwks-fail?n=N&mode=status|hang (the next N key-set requests answer 503\n"
      "or never answer; N=-1: all), GET /control/jwks-hits (key-set requests so far),\n"
      "POST /control/script?path=P with [{\"status\":N,\"body\":X},...] (the next answers of P, e.g.\n"
      "authorization_pending, slow_down, expired_token, or a 500 of the key set), POST\n"
      "/control/tokens?badsig=0|1&iat=N&aud=A (ID tokens with a bad signature or issued N s ahead; access\n"
      "tokens for another audience), GET /control/requests (the login requests so far).");
  srv->add_option("--dir", dir, "Provider directory (created when missing)")->required();
  srv->add_option("--listen", listen, "Address to listen on (port 0: any free port)")->capture_default_str();
  srv->add_option("--port-file", portFile, "Write the chosen port to this file once listening");
  srv->add_option("--fail-jwks", failN, "Fail the first N key-set requests (-1: all)")->capture_default_str();
  srv->add_option("--client-id", clientId, "The login client's identifier")->capture_default_str();
  srv->add_option("--fail-mode", failMode, "How they fail: status (503) or hang")
      ->check(CLI::IsMember({"status", "hang"}))
      ->capture_default_str();

  idtoken::Settings defaults;
  zylidp::MintOptions mo;
  std::string iss, sub, exp = "+3600", iat = "+0", nbf = "none", ns = defaults.claimNamespace;
  std::vector<std::string> roles, claims;
  bool noIss = false;
  auto* mint = app.add_subcommand("mint", "Print a signed token");
  mint->add_option("--dir", dir, "Provider directory")->required();
  mint->add_option("--alg", mo.alg, "RS256, RS384, RS512, PS256, PS384, PS512, or HS256 (negative case)")
      ->check(CLI::IsMember({"RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "HS256"}))
      ->capture_default_str();
  mint->add_option("--kid", mo.kid, "Header kid: key-1, key-2 (published) or rogue (not published)")
      ->capture_default_str();
  mint->add_option("--sign-with", mo.signWith, "Sign with this key instead of the kid's");
  mint->add_option("--iss", iss, "Issuer (default: the one in <dir>/issuer)");
  mint->add_flag("--no-iss", noIss, "Leave iss out");
  mint->add_option("--aud", mo.aud, "Audience; repeat for a list (none given: no aud)");
  mint->add_option("--sub", sub, "Subject, such as auth0|1234");
  mint->add_option("--role", roles, "A role; repeat for more (always a list)");
  mint->add_option("--namespace", ns, "Claim namespace of roles and e-mail")->capture_default_str();
  mint->add_option("--claim", claims, "NAME=JSON, any further claim (a number role: <ns>/roles=5)");
  mint->add_option("--exp", exp, "+N/-N seconds from now, Unix seconds, or none")->capture_default_str();
  mint->add_option("--iat", iat, "As --exp")->capture_default_str();
  mint->add_option("--nbf", nbf, "As --exp")->capture_default_str();

  auto* jwks = app.add_subcommand("jwks", "Print the key set document");
  jwks->add_option("--dir", dir, "Provider directory")->required();

  CLI11_PARSE(app, argc, argv);

  if (init->parsed() || jwks->parsed()) {
    if (auto e = zylidp::EnsureMaterial(dir)) {
      std::fprintf(stderr, "zylidp: %s\n", e.text().c_str());
      return 1;
    }
    if (jwks->parsed()) {
      auto doc = zylidp::JwksDocument(dir);
      if (!doc) return std::fprintf(stderr, "zylidp: %s\n", doc.error().text().c_str()), 1;
      std::printf("%s\n", doc->c_str());
    }
    return 0;
  }
  if (srv->parsed()) return serve(dir, listen, portFile, failN, failMode, clientId);

  // mint
  if (!noIss) {
    if (iss.empty()) {
      std::ifstream in(dir + "/issuer");
      std::getline(in, iss);
      if (iss.empty()) {
        std::fprintf(stderr, "zylidp: no --iss and no %s/issuer (run serve first)\n", dir.c_str());
        return 1;
      }
    }
    mo.iss = iss;
  }
  if (!sub.empty()) mo.sub = sub;
  for (auto [text, field] : {std::pair{&exp, &mo.exp}, {&iat, &mo.iat}, {&nbf, &mo.nbf}}) {
    if (*text == "none") continue;
    *field = zylidp::ParseTime(*text);
    if (!*field) return std::fprintf(stderr, "zylidp: bad time %s\n", text->c_str()), 2;
  }
  if (!roles.empty()) mo.claims[ns + "/roles"] = roles;
  for (const auto& c : claims) {
    size_t eq = c.find('=');
    auto v = eq == std::string::npos ? nlohmann::json() : nlohmann::json::parse(c.substr(eq + 1), nullptr, false);
    if (eq == std::string::npos || v.is_discarded())
      return std::fprintf(stderr, "zylidp: --claim wants NAME=JSON: %s\n", c.c_str()), 2;
    mo.claims[c.substr(0, eq)] = v;
  }
  auto tok = zylidp::Mint(dir, mo);
  if (!tok) return std::fprintf(stderr, "zylidp: %s\n", tok.error().text().c_str()), 1;
  std::printf("%s\n", tok->c_str());
  return 0;
}
