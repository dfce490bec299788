#include "cmd/server/commands/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>


#include "pkg/httpx/server.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zpath/zpath.h"
#include "pkg/util/zthread/zthread.h"

namespace commands {
namespace {

[[noreturn]] void fatal(const std::string& line) {
  zlog::Print(line);
  std::exit(1);
}

// Whether a TCP listener can be opened on the port on every interface.
bool portFree(long port) {
  if (port < 0 || port > 65535) return false;
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0) rc = ::listen(fd, 1);
  ::close(fd);
  return rc == 0;
}

}  // namespace

void MaxFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    std::printf("Error Getting Rlimit %s\n", zerr::ErrnoText(errno).c_str());
  }
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    std::printf("Error Setting Rlimit %s\n", zerr::ErrnoText(errno).c_str());
  }
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    std::printf("Error Getting Rlimit %s\n", zerr::ErrnoText(errno).c_str());
  }
  std::fflush(stdout);
}

void ServerConfig::findPort() {
  if (!Server.Search) return;
  errno = 0;
  char* end = nullptr;
  long long first = std::strtoll(Server.Port.c_str(), &end, 10);
  if (Server.Port.empty() || *end != '\0' || Server.Port.find_first_of(" \t") != std::string::npos) {
    fatal("Fatal error: invalid port number " + Server.Port + ", error strconv.Atoi: parsing \"" + Server.Port +
          "\": invalid syntax\n");
  }
  if (errno == ERANGE) {
    fatal("Fatal error: invalid port number " + Server.Port + ", error strconv.Atoi: parsing \"" + Server.Port +
          "\": value out of range\n");
  }
  for (long long port = first; port < first + 1000; ++port) {
    if (!portFree(static_cast<long>(port))) continue;
    Server.Port = std::to_string(port);
    // A new file beside the final name, renamed into place: a link (or
    // any other entry) planted under that name is replaced, never
    // followed, and a reader never sees a half-written number.
    std::string tmp = Server.Log + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) fatal("Fatal error: OS create call failed " + zerr::Error::Path("open", Server.Log, errno).text() + "\n");
    const std::string& digits = Server.Port;
    ssize_t n = ::fchmod(fd, 0644) == 0 ? ::write(fd, digits.data(), digits.size()) : -1;
    int e = errno;
    ::close(fd);
    if (n == static_cast<ssize_t>(digits.size()) && ::rename(tmp.c_str(), Server.Log.c_str()) != 0) {
      e = errno;
      n = -1;
    }
    if (n != static_cast<ssize_t>(digits.size())) {
      ::unlink(tmp.c_str());
      fatal("Fatal error: File write call failed, file " + Server.Log + ", error " +
            (n < 0 ? zerr::Error::Path("write", Server.Log, e).text() : std::string("short write")) + "\n");
    }
    return;
  }
  fatal("Fatal error: Failed to find a free port\n");
}

zerr::Result<std::string> Hostname() {
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) return zerr::Fail(zerr::Error::Sys(errno));
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
    std::string canon = res->ai_canonname ? res->ai_canonname : "";
    ::freeaddrinfo(res);
    if (!canon.empty()) return canon;
  }
  return std::string(host);
}

std::string CertFile(const ServerConfig& cfg) { return zpath::Clean(cfg.Infra.Certdir + "new.crt"); }
std::string KeyFile(const ServerConfig& cfg) { return zpath::Clean(cfg.Infra.Certdir + "new.key"); }

zerr::Result<std::unique_ptr<api::App>> InitServer(ServerConfig& cfg, const Roles& roles) {
  MaxFileLimit();
  cfg.findPort();
  auto host = Hostname();
  if (host) cfg.Infra.Hostname = *host;
  else {
    zlog::Printf("Error getting fully qualified hostname {}\n", host.error().text());
    cfg.Infra.Hostname.clear();
  }
  auto app = api::NewApp();
  app->Routes.Root->SetCleanPathRedirect(true);
  if (cfg.Infra.Control || cfg.Infra.Workload) {
    api::ApiSettings s{.root = cfg.Infra.Root,
                       .cloud = cfg.Infra.Cloud,
                       .control = cfg.Infra.Control,
                       .workload = cfg.Infra.Workload,
                       .username = cfg.Infra.Username,
                       .vpn = cfg.Server.VPN,
                       .maxChCap = cfg.Server.Max_ch_cap,
                       .siteid = cfg.Infra.Siteid};
    api::InitApi(*app, s, roles.api);
  }
  if (cfg.Infra.Data && roles.data) {
    if (auto err = roles.data(*app, cfg)) {
      zlog::Printf("Fatal error: {}\n", err.text());
      return zerr::Fail(err);
    }
  }
  return app;
}

zerr::Error RunServer(ServerConfig& cfg, const Roles& roles) {
  std::unique_ptr<api::App> app;
  if (!cfg.Client.Clientflow) {
    auto a = InitServer(cfg, roles);
    if (!a) {
      zlog::Printf("Fatal error: {}\n", a.error().text());
      return a.error();
    }
    app = std::move(*a);
  }

  std::shared_ptr<httpx::Router> debug;
  // The debug listener beside the main one: owned here, so that it is
  // stopped and its thread joined before RunServer returns (a thread still
  // starting a listener while the process exits would crash it).
  std::shared_ptr<httpx::Server> debugServer;
  zthread::Thread debugThread;
  auto quitting = std::make_shared<std::atomic<bool>>(false);
  struct DebugStop {
    std::shared_ptr<httpx::Server>& srv;
    zthread::Thread& th;
    std::shared_ptr<std::atomic<bool>> quitting;
    ~DebugStop() {
      if (!th.Joinable()) return;
      quitting->store(true);
      srv->Stop();
      th.Join();
    }
  } debugStop{debugServer, debugThread, quitting};
  if (!cfg.Server.DebugUrl.empty()) {
    debug = httpx::Router::New();
    if (roles.debugRoutes) roles.debugRoutes(*debug, cfg);
    std::string addr = cfg.Server.DebugUrl + ":" + cfg.Server.DebugPort;
    debugServer = std::make_shared<httpx::Server>(std::static_pointer_cast<const httpx::Router>(debug));
    auto serveDebug = [srv = debugServer, addr, crt = CertFile(cfg), key = KeyFile(cfg)]() -> zerr::Error {
      if (auto err = srv->ListenTLS(addr, crt, key)) return err;
      return srv->Serve();
    };
    if (cfg.Client.Clientflow) {
      auto err = serveDebug();
      if (!err) err = zerr::Error::Msg("http: Server closed");
      zlog::Printf("Fatal error: {}\n", err.text());
      return err;
    }
    if (auto err = debugThread.Start([serveDebug, quitting] {
          auto served = serveDebug();
          if (quitting->load()) return;  // stopped because the process ends
          if (!served) served = zerr::Error::Msg("http: Server closed");
          zlog::Printf("Fatal error: {}\n", served.text());
        })) {
      zlog::Printf("Fatal error: {}\n", err.text());
      return err;
    }
  }
  if (cfg.Client.Clientflow) {
    zlog::Print("client flow without debugurl: no listener to serve");
    return {};
  }

  std::string addr = cfg.Server.Url + ":" + cfg.Server.Port;
  httpx::Server main(std::static_pointer_cast<const httpx::Router>(app->Routes.Root));
  zerr::Error err;
  if (cfg.Infra.Control && !cfg.Server.VPN) err = main.Listen(addr);
  else err = main.ListenTLS(addr, CertFile(cfg), KeyFile(cfg));
  if (!err) err = main.Serve();
  if (!err) err = zerr::Error::Msg("http: Server closed");
  zlog::Printf("Fatal error: {}\n", err.text());
  return err;
}

}  // namespace commands
