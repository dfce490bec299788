#include "app/zflow/ws_router.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "model/records.h"
#include "pkg/birpc/wetsock/conn.h"
#include "pkg/httpx/server.h"
#include "pkg/httpx/websocket.h"
#include "pkg/libwsbridge/wsbridge.h"
#include "pkg/util/envstore/envstore.h"
#include "pkg/util/subproc/subproc.h"
#include "pkg/util/zfile/zfile.h"
#include "pkg/util/zjson/json.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zsecret/zsecret.h"

namespace zflow {

namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;

namespace {

// Longest reason a close frame carries (125 bytes of payload minus the code).
constexpr std::size_t kMaxCloseReason = 123;
// An echo's largest message, and how long it may stay silent.
constexpr std::uint64_t kEchoMessageMax = 4096;
constexpr std::chrono::seconds kEchoIdle{60};

struct Routes {
  ZflowOptions opts;
  // Upgraded connections: of "/echo", which admits anyone, and apart from
  // them of the admitted routes, which echoes cannot crowd out.
  std::atomic<int> echoes{0};
  std::atomic<int> upgraded{0};
  std::string argv0;  // the program name the server was started with
  std::once_flag pprofOnce;
  std::shared_ptr<httpx::Server> pprof;
};

// The program name zyld was started with (its argv[0]).
std::string programName() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
}

// The upgrade shared by "/echo", "/stat", "/pprof" and "/websocket": no
// sub-protocols, no compression, every origin; the opening and closing
// handshakes are bounded so a peer that never answers a close frame holds
// nothing.
zerr::Result<std::shared_ptr<wetsock::Conn>> upgrade(httpx::ResponseWriter& w, httpx::Request& r) {
  httpx::UpgradeOptions uo;
  uo.compress = false;
  uo.checkOrigin = httpx::AnyOrigin;
  auto up = httpx::Upgrade(w, r, uo);
  if (!up) return zerr::Fail(up.error());
  websocket::stream_base::timeout to{std::chrono::seconds(30), websocket::stream_base::none(), false};
  return std::visit(
      [&](auto& ws) -> std::shared_ptr<wetsock::Conn> {
        ws->set_option(to);
        using WS = std::decay_t<decltype(*ws)>;
        if constexpr (std::is_same_v<WS, httpx::PlainWebSocket>) return wetsock::FromPlain(std::move(ws));
        else return wetsock::FromTls(std::move(ws));
      },
      up->ws);
}

// The credential of a job and of the other hub routes: the pairing
// string, or a bearer token whose role may run jobs.
bool admitted(const ZflowOptions& o, const httpx::Request& r) {
  if (auto pair = r.header.Lookup("X-Zylvanta-Pair");
      pair && !o.hub.pair.empty() && zsecret::Equal(*pair, o.hub.pair))
    return true;
  std::string authz = r.header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (authz.size() > kBearer.size() && authz.compare(0, kBearer.size(), kBearer) == 0 && o.jobToken)
    return o.jobToken(authz.substr(kBearer.size()));
  return false;
}

// Answers 401 and returns false when the request is not admitted.
bool admitOr401(const Routes& rt, httpx::ResponseWriter& w, const httpx::Request& r) {
  if (admitted(rt.opts, r)) return true;
  httpx::Error(w, "Unauthorized", 401);
  return false;
}

// A place among the upgraded connections counted by n (at most
// ZflowOptions::maxUpgraded), given back when the last copy goes; null
// when all are taken.
std::shared_ptr<void> takeSlot(const Routes& rt, std::atomic<int>& n) {
  if (n.fetch_add(1) >= rt.opts.maxUpgraded) {
    n.fetch_sub(1);
    return nullptr;
  }
  struct Slot {
    std::atomic<int>* n;
    ~Slot() { n->fetch_sub(1); }
  };
  return std::shared_ptr<Slot>(new Slot{&n});
}

// Takes a slot, or answers 503 and returns null.
std::shared_ptr<void> slotOr503(Routes& rt, httpx::ResponseWriter& w, std::atomic<int>& n) {
  auto slot = takeSlot(rt, n);
  if (!slot) httpx::Error(w, "too many connections", 503);
  return slot;
}

// A close frame with code 1000 and the reason. A reason too long for a
// close frame sends none: the peer sees the connection close.
void sendClose(wetsock::Conn& c, const std::string& reason) {
  if (reason.size() > kMaxCloseReason) return;
  if (auto err = c.CloseFrame(1000, reason)) zlog::Printf("write: {}", err.text());
}

// ---- echo, stat, pprof, requeue ----------------------------------------------------

// Echoes each message with its type, on the connection's strand: an echo
// connection holds no thread, its messages are small and it ends when idle.
template <class WS>
asio::awaitable<void> echoLoop(std::unique_ptr<WS> ws, std::shared_ptr<void> slot) {
  boost::beast::flat_buffer b;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(b, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec != websocket::error::closed) zlog::Printf("read: {}", ec.message());
      break;
    }
    std::string msg = boost::beast::buffers_to_string(b.data());
    b.consume(b.size());
    zlog::Printf("recv: {}", zlog::Peer(msg));
    ws->binary(ws->got_binary());
    auto [wec, wn] = co_await ws->async_write(asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
    if (wec) {
      zlog::Printf("write: {}", wec.message());
      break;
    }
  }
  boost::beast::error_code ec;
  boost::beast::get_lowest_layer(*ws).socket().close(ec);
}

void echo(Routes& rt, httpx::ResponseWriter& w, httpx::Request& r) {
  auto slot = slotOr503(rt, w, rt.echoes);
  if (!slot) return;
  httpx::UpgradeOptions uo;
  uo.compress = false;
  uo.checkOrigin = httpx::AnyOrigin;
  uo.readMessageMax = kEchoMessageMax;
  auto up = httpx::Upgrade(w, r, uo);
  if (!up) {
    zlog::Printf("upgrade: {}", up.error().text());
    return;
  }
  websocket::stream_base::timeout to{std::chrono::seconds(30), kEchoIdle, false};
  std::visit(
      [&](auto& ws) {
        ws->set_option(to);
        auto ex = ws->get_executor();
        asio::co_spawn(ex, echoLoop(std::move(ws), std::move(slot)), asio::detached);
      },
      up->ws);
}

void stathandler(Routes& rt, httpx::ResponseWriter& w, httpx::Request& r) {
  if (!admitOr401(rt, w, r)) return;
  auto slot = slotOr503(rt, w, rt.upgraded);
  if (!slot) return;
  auto c = upgrade(w, r);
  if (!c) {
    zlog::Printf("upgrade: {}", c.error().text());
    return;
  }
  auto text = fmt::format("Stat: Ingress : {}, Egress: {}\n", ReadSize(true), WriteSize(true));
  if (auto err = (*c)->WriteText(text)) zlog::Printf("write: {}", err.text());
  (*c)->CloseNow();
}

// tcmalloc's sampled heap profile. The call goes through the class's
// vtable only: tcmalloc may be absent at link time, so the sanitizer's
// dynamic type check (which needs the class's type information) is off.
__attribute__((no_sanitize("vptr"))) void heapSample(MallocExtension* m, std::string* out) { m->GetHeapSample(out); }

// The profiling listener: what an operator of a C++ server reads with
// google-pprof.
//   /debug/pprof/                  the index
//   /debug/pprof/profile?seconds=N CPU profile (gperftools, N s, default 30, at most 300)
//   /debug/pprof/heap              sampled heap profile, when tcmalloc is linked or
//                                  preloaded (TCMALLOC_SAMPLE_PARAMETER sets the rate)
//   /debug/pprof/threads           every thread: id, name, state
std::shared_ptr<httpx::Router> pprofRouter() {
  auto r = httpx::Router::New();
  r->Handle("/debug/pprof/", [](httpx::ResponseWriter& w, httpx::Request&) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(
        "profile?seconds=N  CPU profile in pprof format (google-pprof zyld <file>)\n"
        "heap               sampled heap profile (tcmalloc only)\n"
        "threads            threads with their states\n");
  });
  r->Handle("/debug/pprof/profile", [](httpx::ResponseWriter& w, httpx::Request& q) {
    static std::mutex one;  // the CPU profiler is process-wide
    std::unique_lock lk(one, std::try_to_lock);
    if (!lk.owns_lock()) {
      httpx::Error(w, "a CPU profile is being taken", 409);
      return;
    }
    long secs = 30;
    if (auto s = q.Query("seconds")) secs = std::strtol(s->c_str(), nullptr, 10);
    if (secs <= 0 || secs > 300) {
      httpx::Error(w, "seconds must be 1 to 300", 400);
      return;
    }
    char path[] = "/tmp/zyld-cpu-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
      httpx::Error(w, "cannot create the profile file: " + zerr::ErrnoText(errno), 500);
      return;
    }
    ::close(fd);
    if (!ProfilerStart(path)) {
      ::unlink(path);
      httpx::Error(w, "the CPU profiler did not start", 500);
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    ProfilerStop();
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    ::unlink(path);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
    (void)w.Write(data);
  });
  r->Handle("/debug/pprof/heap", [](httpx::ResponseWriter& w, httpx::Request&) {
    using Instance = MallocExtension* (*)();
    auto inst = reinterpret_cast<Instance>(::dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
    if (!inst) {
      httpx::Error(w, "no heap profile: zyld runs without tcmalloc (LD_PRELOAD=libtcmalloc.so.4)", 501);
      return;
    }
    std::string sample;
    heapSample(inst(), &sample);
    w.Header().Set("Content-Type", "application/octet-stream");
    (void)w.Write(sample);
  });
  r->Handle("/debug/pprof/threads", [](httpx::ResponseWriter& w, httpx::Request&) {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
      std::ifstream in(e.path() / "stat");
      std::string stat;
      std::getline(in, stat);
      // "tid (name) S ...": the name may hold blanks and parentheses.
      auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
      out += fmt::format("{} {} {}\n", e.path().filename().string(), stat.substr(open + 1, close - open - 1),
                         stat[close + 2]);
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write(out);
  });
  return r;
}

void pprofhandler(Routes& rt, httpx::ResponseWriter& w, httpx::Request& r) {
  if (!admitOr401(rt, w, r)) return;
  auto slot = slotOr503(rt, w, rt.upgraded);
  if (!slot) return;
  auto c = upgrade(w, r);
  if (!c) {
    zlog::Printf("upgrade: {}", c.error().text());
    return;
  }
  std::call_once(rt.pprofOnce, [&] {
    auto srv = std::make_shared<httpx::Server>(std::static_pointer_cast<const httpx::Router>(pprofRouter()));
    auto err = srv->Listen(rt.opts.pprofAddr);
    if (!err) err = srv->Start();
    if (err) {
      zlog::Print(err.text());
      return;
    }
    rt.pprof = srv;  // serves until the process ends
  });
  (*c)->CloseNow();
}

void requeue(const Routes& rt, httpx::ResponseWriter& w, httpx::Request& r) {
  if (!admitOr401(rt, w, r)) return;
  std::string jobmanager = r.Query("jobmanager").value_or(""), jobid = r.Query("jobid").value_or(""),
              partition = r.Query("partition").value_or(""), clouduser = r.Query("clouduser").value_or("");
  if (jobmanager.empty() || jobid.empty() || partition.empty()) {
    httpx::Error(w, "Missing required params", 400);
    return;
  }
  // The script reads its arguments by position; none may pass for an
  // option of a command it hands them to.
  for (const std::string* v : {&jobmanager, &jobid, &partition, &clouduser})
    if (!v->empty() && (*v)[0] == '-') {
      httpx::Error(w, "Refused parameter: " + *v, 400);
      return;
    }
  std::string root = envstore::Get("TERRAFORM_ROOT");
  if (root.empty()) {
    httpx::Error(w, "TERRAFORM_ROOT not set", 500);
    return;
  }
  auto o = subproc::Run({.argv = {(fs::path(root) / "bin" / "requeue.sh").string(), jobmanager, clouduser, jobid,
                                  partition},
                         .mergeStderr = true});
  if (o.error) {
    httpx::Error(w, "Failed: " + o.error.text() + "\n" + o.out, 500);
    return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  (void)w.Write("Requeued job " + jobid + " on " + jobmanager + " to partition " + partition + "\n");
}

// ---- the job runner -------------------------------------------------------------------

// A program on the server's search path (a name with '/' as it is), as an
// executable regular file.
zerr::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') == std::string::npos) return subproc::LookPath(name, envstore::Environ());
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return zerr::Fail(zerr::Error::Path("stat", name, errno));
  if (!S_ISREG(st.st_mode) || ::access(name.c_str(), X_OK) != 0)
    return zerr::Fail(zerr::Error::Msg("exec: \"" + name + "\": permission denied"));
  return name;
}

struct Account {
  uid_t uid;
  gid_t gid;
};

// The account a job runs as: refused when sudo would read the name as an
// option ("-...") or a numeric id ("#..."), or when no account has it.
zerr::Result<Account> jobAccount(const std::string& user) {
  if (user.empty()) return Account{::geteuid(), ::getegid()};
  if (user[0] == '-' || user[0] == '#') return zerr::Fail(zerr::Error::Msg("Refused user name: " + user));
  // No account name holds a control character; a NUL would cut the name
  // that sudo and getpwnam read.
  if (std::ranges::any_of(user, [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }))
    return zerr::Fail(zerr::Error::Msg("Refused user name: control character"));
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res);
  if (rc != 0 || !res) return zerr::Fail(zerr::Error::Msg("No such user: " + user));
  return Account{pw.pw_uid, pw.pw_gid};
}

// Removes the configuration file of a client-mode job on every way out.
struct TempFile {
  std::string path;
  void Remove() {
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
  }
  ~TempFile() { Remove(); }
};

// The work directory of a client-mode job, made with its parents, mode
// 0777; an existing entry of that name must be a real directory (not a
// link someone planted in /tmp) that belongs to the server's account: in
// the sticky /tmp no one else can then rename it and put a link in its
// place before the job starts in it, nor has chosen what it holds.
zerr::Error makeWorkDir(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return zerr::Error::Msg("Failed to create directory: " + dir + " Error: " + "mkdir " + dir + ": " + ec.message());
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid != ::geteuid()) {
    ::close(fd);
    fd = -1;
    errno = EPERM;
  }
  if (fd < 0 || ::fchmod(fd, 0777) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return zerr::Error::Msg("Failed to change permission on directory: " + dir +
                            " Error: " + zerr::Error::Path("chmod", dir, e).text());
  }
  ::close(fd);
  if (::access(dir.c_str(), X_OK) != 0)
    return zerr::Error::Msg("Cannot cd to /tmp directory, error " + zerr::Error::Path("chdir", dir, errno).text());
  return {};
}

// Writes the job's input file: a new name, never through a link, owned by
// the job's account, mode 0600. Returns its path.
zerr::Result<std::string> writeInputFile(const std::string& content, const Account& acct) {
  zfile::NewFileFailure f{};
  std::string path = zfile::WriteNewInput(content, acct.uid, acct.gid, f);
  if (!path.empty()) return path;
  if (std::string_view(f.op) == "random")
    return zerr::Fail(zerr::Error::Msg("Error generating random name: " + zerr::ErrnoText(f.err)));
  return zerr::Fail(zerr::Error::Msg("Input file write error: " + zerr::Error::Path(f.op, f.path, f.err).text()));
}

void runJob(Routes& rt, wetsock::Conn& conn, std::shared_ptr<wetsock::Conn> connPtr, httpx::Request& r) {
  // The configuration file is gone before the peer hears the end.
  TempFile cfgFile;
  auto refuse = [&](const std::string& reason) {
    cfgFile.Remove();
    sendClose(conn, reason);
  };
  if (!admitted(rt.opts, r)) return refuse("Unauthorized");

  auto log = libwsbridge::NewScope(libwsbridge::ERROR);
  libwsbridge::Config cfg;
  cfg.Ssl = true;
  cfg.Binary = true;
  cfg.CloseMs = 0;

  std::string first;
  if (conn.Read(first)) return;  // the peer is gone
  model::Job job;
  if (zjson::Unmarshal(first, job)) return refuse("Bad request");
  if (job.Command.empty()) return refuse("Empty command");
  // A child's argument or environment entry ends at its first NUL.
  auto holdsNul = [](const std::vector<std::string>& v) {
    return std::ranges::any_of(v, [](const std::string& e) { return e.find('\0') != std::string::npos; });
  };
  if (holdsNul(job.Command) || holdsNul(job.Env)) return refuse("Refused job: a word or environment entry holds NUL");
  auto acct = jobAccount(job.User);
  if (!acct) return refuse(acct.error().text());

  std::string workDir;
  if (job.Client) {
    const std::string& name = rt.argv0;
    auto self = lookPath(name);
    if (!self) return refuse("Path not found " + name + " error:" + self.error().text());
    std::error_code ec;
    auto real = fs::canonical(*self, ec);
    if (ec) return refuse("Failed to get real path of " + *self + " error:" + ec.message());
    auto dir = fs::absolute(real.parent_path(), ec);
    if (ec) return refuse("Absolute path failed, " + name + " error:" + ec.message());
    std::string zylrun = (dir / "../../../../../../terraform/bin/client/zylrun").lexically_normal().string();
    struct stat st {};
    if (::stat(zylrun.c_str(), &st) != 0)
      return refuse("Failed to find binary zylrun at " + zylrun + " error:" +
                    zerr::Error::Path("stat", zylrun, errno).text());
    job.Command[0] = zylrun;
    if (!job.Config.str().empty()) {
      if (job.Command.size() < 5) return refuse("Config given but the command has no fifth element");
      char tmpl[] = "/tmp/zylvantaclientcfgXXXXXX";
      int fd = ::mkstemp(tmpl);
      if (fd < 0) return refuse("Cannot create tmp file , error " + zerr::ErrnoText(errno));
      cfgFile.path = tmpl;
      if (::fchmod(fd, 0644) != 0) {
        int e = errno;
        ::close(fd);
        return refuse("Cannot set permissions on tmp file " + cfgFile.path + " Error: " + zerr::ErrnoText(e));
      }
      std::string_view left = job.Config.str();
      while (!left.empty()) {
        ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          int e = n < 0 ? errno : EIO;
          ::close(fd);
          return refuse("Cannot write to tmp file " + cfgFile.path + " Error: " + zerr::ErrnoText(e));
        }
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
      job.Command[4] = cfgFile.path;
    }
    // (A user name with '/' names no account and was refused above.)
    workDir = "/tmp/zylvanta_" + rt.opts.siteid + "_" + job.User;
    if (auto err = makeWorkDir(workDir)) return refuse(err.text());
  }

  if (!lookPath(job.Command[0])) return refuse("exec path not found: " + job.Command[0]);
  cfg.CommandName = job.Command[0];
  cfg.CommandArgs.assign(job.Command.begin() + 1, job.Command.end());
  cfg.Env = job.Env;
  cfg.User = job.User;
  cfg.Interactive = job.Interactive;
  cfg.WorkDir = workDir;

  if (!job.InputContent.empty()) {
    auto input = zjson::Base64Decode(job.InputContent);
    if (!input) return refuse("Input file decode error: " + input.error().text());
    auto path = writeInputFile(*input, *acct);
    if (!path) return refuse(path.error().text());
    cfg.Env.push_back("ZYLVANTA_INPUT_FILE=" + *path);
  }

  auto server = std::make_shared<libwsbridge::WsbridgeServer>(libwsbridge::WsbridgeServer{cfg, log});
  auto handler = libwsbridge::NewWsbridgeHandler(server, r, log);
  if (!handler) return refuse("Bad request: " + handler.error().text());
  if (auto err = (*handler)->Accept(connPtr, log)) return refuse("Could not launch process: " + err.text());
  refuse("");
}

void wshandler(Routes& rt, httpx::ResponseWriter& w, httpx::Request& r) {
  auto slot = slotOr503(rt, w, rt.upgraded);
  if (!slot) return;
  auto c = upgrade(w, r);
  if (!c) {
    zlog::Printf("upgrade: {}", c.error().text());
    return;
  }
  runJob(rt, **c, *c, r);
  (*c)->CloseNow();
}

}  // namespace

std::shared_ptr<Hub> InitZylflowServer(httpx::Router& root, ZflowOptions opts) {
  if (!envstore::Set("ZYLVANTA_SITE", opts.siteid)) {
    zlog::Printf("setenv failed err {}", "invalid argument");
    std::exit(1);
  }
  auto rt = std::make_shared<Routes>();
  rt->opts = opts;
  rt->argv0 = programName();
  auto hub = std::make_shared<Hub>(opts.hub);
  root.Handle("/ws", hub->Handler());
  root.Handle("/echo", [rt](httpx::ResponseWriter& w, httpx::Request& r) { echo(*rt, w, r); });
  root.Handle("/websocket", [rt](httpx::ResponseWriter& w, httpx::Request& r) { wshandler(*rt, w, r); });
  root.Handle("/pprof", [rt](httpx::ResponseWriter& w, httpx::Request& r) { pprofhandler(*rt, w, r); });
  root.Handle("/stat", [rt](httpx::ResponseWriter& w, httpx::Request& r) { stathandler(*rt, w, r); });
  root.Handle("/requeue", [rt](httpx::ResponseWriter& w, httpx::Request& r) { requeue(*rt, w, r); });
  return hub;
}

}  // namespace zflow
