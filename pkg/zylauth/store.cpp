// The credentials file and the ID-token check.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "pkg/idtoken/jwt.h"
#include "pkg/idtoken/validate.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/zfile/zfile.h"
#include "pkg/zylauth/internal.h"
#include "pkg/zylauth/zylauth.h"

namespace fs = std::filesystem;

namespace zylauth {
namespace {

std::string baseDir() {
  std::string base = envstore::Get("ZYLVANTA_CONFIGDIR");
  if (!base.empty()) return base;
  base = envstore::Get("HOME");
  if (!base.empty()) return base;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// Creates dir and its missing parents with mode 0755.
bool makeDirs(const std::string& dir) {
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty() || cur == ".") continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// New files of writers that died before their rename: each holds a copy
// of the tokens that nothing would ever remove. Only a holder of the lock
// calls this, so none of them is still being written.
void removeStaleCopies(const std::string& path) {
  fs::path p(path);
  std::string prefix = p.filename().string() + ".tmp";
  std::error_code ec;
  for (fs::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) ::unlink(it->path().c_str());
  }
}

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The claims of a token, not verified.
zerr::Result<nlohmann::json> unverifiedClaims(const std::string& token) {
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  std::string raw;
  if (d2 == std::string::npos || !idtoken::Base64UrlDecode(std::string_view(token).substr(d1 + 1, d2 - d1 - 1), raw))
    return std::unexpected(KindError(ErrorKind::tokenIssuedAt));
  auto claims = nlohmann::json::parse(raw, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return std::unexpected(KindError(ErrorKind::tokenIssuedAt));
  return claims;
}

void printIssued(std::int64_t iat, std::int64_t now) {
  detail::Out("Issued at:  " + std::to_string(iat) + "\nNow:        " + std::to_string(now) +
              "\nDifference: " + std::to_string(iat - now) + " seconds\n\n");
}

enum class Wait { none, waited, tooFar };

// Waits for a clock that is behind the provider's by up to kMaxIssuedAtWait.
Wait waitIfNeeded(const std::string& token) {
  auto claims = unverifiedClaims(token);
  if (!claims) return Wait::none;
  auto it = claims->find("iat");
  if (it == claims->end() || !it->is_number()) return Wait::none;
  double iatD = it->get<double>();
  if (!(std::fabs(iatD) < 1e15)) return Wait::tooFar;
  auto iat = static_cast<std::int64_t>(std::trunc(iatD));
  std::int64_t now = nowSeconds();
  std::int64_t diff = iat - now;
  if (diff <= 0) return Wait::none;
  if (diff > kMaxIssuedAtWait.count()) return Wait::tooFar;
  detail::Out("\nYour computer's clock appears to be a bit behind.\n");
  printIssued(iat, now);
  detail::Out("Waiting...\n\n");
  detail::Sleep(std::chrono::seconds(diff));
  return Wait::waited;
}

// GET of the key set with exponential back-off: 0.5 s, x1.5, +-50 %,
// at most 60 s apart, 15 minutes in all, 3 retries.
zerr::Result<std::string> fetchKeySet(const Settings& s) {
  std::mt19937_64 rng(std::random_device{}());
  double interval = 0.5;
  auto start = std::chrono::steady_clock::now();
  zerr::Error last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0) {
      std::uniform_real_distribution<double> d(interval * 0.5, interval * 1.5);
      auto wait = std::chrono::milliseconds(static_cast<long long>(d(rng) * 1000));
      if (std::chrono::steady_clock::now() + wait - start > std::chrono::minutes(15)) break;
      detail::Sleep(wait);
      interval = std::min(interval * 1.5, 60.0);
    }
    auto r = detail::Do({.url = s.JwksUrl(), .caFile = s.caFile});
    if (!r) {
      last = r.error();
      continue;
    }
    auto doc = nlohmann::json::parse(r->body, nullptr, false);
    if (doc.is_discarded()) {
      last = zerr::Error::Msg("invalid character in the key set");
      continue;
    }
    if (!doc.is_object() || (doc.contains("keys") && !doc["keys"].is_null() && !doc["keys"].is_array())) {
      last = zerr::Error::Msg("json: cannot unmarshal the key set");
      continue;
    }
    return std::move(r->body);
  }
  return std::unexpected(last);
}

}  // namespace

std::string getConfigFilename() {
  std::string dir = (fs::path(baseDir()) / ".config" / "zylvanta").string();
  if (!makeDirs(dir)) {
    detail::Out("Directory " + dir + " could not be created\n");
    detail::Exit(1);
  }
  return (fs::path(dir) / "credentials.db").string();
}

zerr::Error writeConfig(const ZylTokenFormat& r) {
  std::string text = EncodeRecord(r);
  std::string path = getConfigFilename();
  std::string lockPath = path + ".lck";
  int lfd = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (lfd < 0) return zerr::Error::Path("open", lockPath, errno);
  if (::flock(lfd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lfd);
    if (e == EWOULDBLOCK) return {};  // another writer is at it; its record stays
    return zerr::Error::Path("flock", lockPath, e);
  }
  auto unlock = [&] {
    ::flock(lfd, LOCK_UN);
    ::close(lfd);
  };
  // A new file beside the old one, renamed over it once synced: a reader
  // or a crash sees the old record or the new one, never a part.
  std::string tmp = path + ".tmpXXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    auto err = zerr::Error::Path("open", path, errno);
    unlock();
    return err;
  }
  zerr::Error err;
  if (::fchmod(fd, 0600) != 0) err = zerr::Error::Path("chmod", tmp, errno);
  if (!err)
    if (int e = zfile::WriteAll(fd, text); e != 0) err = zerr::Error::Path("write", path, e);
  if (!err && ::fsync(fd) != 0) err = zerr::Error::Path("sync", path, errno);
  if (::close(fd) != 0 && !err) err = zerr::Error::Path("close", path, errno);
  if (!err) {
    detail::BeforeRename();
    if (::rename(tmp.c_str(), path.c_str()) != 0) err = zerr::Error::Path("rename", path, errno);
  }
  if (err) {
    ::unlink(tmp.c_str());
  } else {
    removeStaleCopies(path);
    int dfd = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
  }
  unlock();
  return err;
}

zerr::Result<std::string> PemCertForKid(std::string_view jwks, const std::string& kid) {
  auto doc = nlohmann::json::parse(jwks, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto keys = doc.find("keys");
    if (keys != doc.end() && keys->is_array()) {
      for (const auto& k : *keys) {
        if (!k.is_object()) continue;
        auto kidIt = k.find("kid");
        if (kid.empty() || kidIt == k.end() || !kidIt->is_string() || *kidIt != kid) continue;
        // The first key with the kid decides.
        auto x5c = k.find("x5c");
        if (x5c != k.end() && x5c->is_array() && !x5c->empty() && (*x5c)[0].is_string())
          return "-----BEGIN CERTIFICATE-----\n" + (*x5c)[0].get<std::string>() + "\n-----END CERTIFICATE-----";
        break;
      }
    }
  }
  return std::unexpected(
      KindError(ErrorKind::authorization, "Unable to find a certificate that corresponds to this token."));
}

zerr::Result<IDToken> ParseIDToken(const std::string& token) {
  Settings s = Current();
  if (waitIfNeeded(token) == Wait::tooFar) {
    // A clock this far behind is not waited for: the token is refused.
    auto claims = unverifiedClaims(token);
    double iat = claims ? claims->value("iat", 0.0) : 0.0;
    std::int64_t now = nowSeconds();
    if (std::fabs(iat) < 1e15) printIssued(static_cast<std::int64_t>(std::trunc(iat)), now);
    return std::unexpected(KindError(ErrorKind::tokenIssuedAt, "Token used before issued (more than " +
                                                                   std::to_string(kMaxIssuedAtWait.count()) +
                                                                   " seconds ahead of this clock)"));
  }
  auto key = [&](const idtoken::Token& t) -> zerr::Result<idtoken::PublicKey> {
    if (t.Alg() != "RS256")
      return std::unexpected(zerr::Error::Msg("Expected RS256 signing method but token specified " + t.Alg()));
    if (!t.header.contains("kid") || !t.header["kid"].is_string())
      return std::unexpected(zerr::Error::Msg("kid header not found"));
    auto body = fetchKeySet(s);
    if (!body) return std::unexpected(body.error());
    auto pem = PemCertForKid(*body, t.Kid());
    if (!pem) return std::unexpected(pem.error());
    auto k = idtoken::KeyFromPemCert(*pem);
    if (!k) return std::unexpected(k.error());
    return *k;
  };
  auto t = idtoken::Parse(token, key);
  if (!t) {
    if (t.error().code() == idtoken::kIssuedInFuture) {
      auto claims = unverifiedClaims(token);
      if (claims && claims->contains("iat") && (*claims)["iat"].is_number()) {
        double iat = (*claims)["iat"].get<double>();
        if (std::fabs(iat) < 1e15) printIssued(static_cast<std::int64_t>(std::trunc(iat)), nowSeconds());
      }
      return std::unexpected(KindError(ErrorKind::tokenIssuedAt, t.error().text()));
    }
    return std::unexpected(KindError(ErrorKind::tokenInvalid, t.error().text()));
  }
  IDToken out;
  const auto& c = t->claims;
  auto text = [&](const char* k, std::string& f) {
    if (auto it = c.find(k); it != c.end() && it->is_string()) f = it->get<std::string>();
  };
  auto number = [&](const char* k, double& f) {
    if (auto it = c.find(k); it != c.end() && it->is_number()) f = it->get<double>();
  };
  text("email", out.Email);
  number("exp", out.Exp);
  text("aud", out.Aud);
  if (auto it = c.find("email_verified"); it != c.end() && it->is_boolean()) out.Email_verified = it->get<bool>();
  number("iat", out.Iat);
  text("iss", out.Iss);
  text("sub", out.Sub);
  text("name", out.Name);
  return out;
}

}  // namespace zylauth
