#include "pkg/fsrpc/fsrpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "app/zylrpc/records.h"
#include "cmd/client/command/command.h"
#include "pkg/birpc/endpoint.h"
#include "pkg/clib/client.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zthread/zthread.h"

namespace fsrpc {

namespace {

using Clock = std::chrono::steady_clock;
using ClientPtr = std::shared_ptr<clib::Client>;

struct ProcState {
  std::mutex timingMu;
  Timing timing;
  std::atomic<std::int64_t> zylfsTimeout{900};
  std::atomic<ReaddirCb> cb{nullptr};
  std::atomic<ClientPtr> cl;
  std::atomic<ClientPtr> gcl;
  std::atomic<std::uint32_t> glerr{0};
  // Set while tests stop the clients: the loops then return instead of
  // ending the process.
  std::atomic<bool> stopping{false};
  std::mutex loopsMu;
  std::vector<zthread::Thread> loops;
};
ProcState& ps() {
  static ProcState* s = new ProcState;  // host threads use it until the process ends
  return *s;
}

constexpr std::int64_t kTransportTimeout = 10006;

// Whether a failed operation failed on the way (no answer of the on-prem
// side: the call expired, its connection went, the session is not ready).
// Such a failure is retried; what the on-prem side answered is not, whatever
// its text. The transport marks its own failures by kind where it makes them.
bool transportFailure(const zerr::Error& err) { return err.onTheWay(); }

// One attempt's outcome: what it gives (-1 failure, else 0 or a number).
// The code variable is the attempt's own.
using Attempt = std::function<std::int64_t(clib::Client& c, std::int64_t& cerr)>;

std::int64_t attemptOn(const ClientPtr& c, const Attempt& op, std::int64_t& cerr) {
  if (!c || c->State() != "ready") return -1;
  return op(*c, cerr);
}

// The longest budget taken as it is (about 31 years); a longer one is as
// good as no limit, and a deadline past it would overflow the clock.
constexpr std::int64_t kBudgetMax = 1'000'000'000;

// The retry loop of the family. negative: the answer when the budget is
// negative; foldCode: a code that came back answers -1.
//
// The budget is a deadline on the steady clock from the call's start, so
// the time attempts take counts against it as the pauses do, and a pause
// never runs past it. Each attempt waits for the first answer of the on-prem
// side until the deadline, but one call tick at least (the least its call
// would wait before expiring anyway): a call to an on-prem side that is not
// there, which the hub never refuses, ends within the budget and one tick,
// whatever the pause, while an answer that comes sees no difference.
std::int64_t retry(std::int64_t negative, bool foldCode, const std::function<std::string(std::int64_t left)>& line,
                   const Attempt& op) {
  std::int64_t budget = ps().zylfsTimeout.load();
  if (budget < 0) return negative;
  const auto interval = GetTiming().retryInterval;
  const auto deadline = Clock::now() + std::chrono::seconds(std::min(budget, kBudgetMax));
  std::int64_t cerr = 0;
  std::int64_t got = 0;
  for (;;) {
    cerr = 0;
    ClientPtr c = ps().cl.load();
    {
      std::optional<birpc::FirstPartDeadline> bound;
      if (c) bound.emplace(std::max(deadline, Clock::now() + c->CallTick()));
      got = attemptOn(c, op, cerr);
    }
    if (budget == 0 || got != -1 || cerr != 0) break;
    auto now = Clock::now();
    if (now < deadline) {
      auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      zlog::Print(line((leftMs + 999) / 1000));
      std::this_thread::sleep_until(std::min(now + interval, deadline));
    }
    if (Clock::now() >= deadline) {
      zlog::Print("Transport Layer Timeout");
      return kTransportTimeout;
    }
  }
  if (cerr != 0) return foldCode ? -1 : cerr;
  return got;
}

// An operation's error: -1, and a code set by a failure on the way is not
// one that came back.
std::int64_t failed(const zerr::Error& err, std::int64_t& cerr) {
  if (transportFailure(err)) cerr = 0;
  return -1;
}

char* dupText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) std::abort();
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

std::string str(const char* s) { return s ? std::string(s) : std::string(); }

timeval toTimeval(Time64 t) {
  if (t.nsec == 1073741823) {  // the current time
    timeval now{};
    ::gettimeofday(&now, nullptr);
    return now;
  }
  return timeval{static_cast<time_t>(t.sec), static_cast<suseconds_t>(t.nsec / 1000)};
}

ClientPtr makeClient(const std::string& url, const std::string& port, const std::string& pair,
                     const std::string& debugurl, const std::string& debugport, bool vpn, std::int64_t maxChCap) {
  auto conf = command::NewClientConfig(url, port, debugurl, debugport, false, "", vpn, pair, maxChCap, false);
  Timing t = GetTiming();
  clib::Options o;
  o.endpoint.tick = t.callTick;
  o.tick = t.loopTick;
  // A fetch whose reply never starts fails as a transport failure, and the
  // retry loop here repeats it within the budget.
  o.getfileResends = 0;
  // A write stream waits for the on-prem side no longer than a call waits
  // for its first answer within the budget, nor than a call tick (a
  // second at least): a stream that stalls fails, and the file goes back
  // whole from the write-back journal.
  std::int64_t budget = ps().zylfsTimeout.load();
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(t.callTick);
  if (budget >= 0 && budget < kBudgetMax) wait = std::min<std::chrono::milliseconds>(wait, std::chrono::seconds(budget));
  o.streamWait = std::max<std::chrono::milliseconds>(wait, std::chrono::seconds(1));
  // No signal handler inside the host: the client runs its loop itself
  // (RunLoop, not RunClient); what would end the process still does.
  o.exit = [](int code) {
    if (ps().stopping) return;
    std::fflush(nullptr);
    std::_Exit(code);
  };
  return clib::Client::New(std::move(conf), std::move(o));
}

zerr::Error runLoop(const ClientPtr& c) {
  zthread::Thread t;
  if (auto err = t.Start([c] { c->RunLoop(); })) {
    zlog::Print("ZylFlowInit: the client's loop not started: " + err.text() + "\n");
    return err;
  }
  std::lock_guard lk(ps().loopsMu);
  ps().loops.push_back(std::move(t));
  return {};
}

bool waitReady(const ClientPtr& c) {
  if (c->State() == "ready") return true;
  Timing t = GetTiming();
  auto f = c->Ready();
  if (t.readyWait.count() <= 0) {
    f.wait();
    return true;
  }
  return f.wait_for(t.readyWait) == std::future_status::ready;
}

}  // namespace

void SetTiming(const Timing& t) {
  std::lock_guard lk(ps().timingMu);
  ps().timing = t;
}

Timing GetTiming() {
  std::lock_guard lk(ps().timingMu);
  return ps().timing;
}

std::optional<int> getOpenPort(int start, std::string* err) {
  for (int port = start; port < start + 1000; ++port) {
    if (port <= 0 || port > 65535) continue;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool v6 = fd >= 0;
    if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int rc;
    if (v6) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc == 0) rc = ::listen(fd, 1);
    ::close(fd);
    if (rc == 0) return port;
  }
  if (err) *err = "No open port between " + std::to_string(start) + " to " + std::to_string(start + 1000) + " \n";
  return std::nullopt;
}

std::int32_t ZylFlowInit(const char* url, const char* port, const char* pair, const char* debugurl,
                         const char* debugport, unsigned char vpn, std::int64_t max_ch_cap,
                         const char* global_cache_url, const char* global_cache_port, const char* global_cache_pair,
                         const char* logpath) {
  std::string dp = str(debugport);
  std::int64_t start = 0;
  auto [end, ec] = std::from_chars(dp.data(), dp.data() + dp.size(), start);
  if (dp.empty() || ec != std::errc() || end != dp.data() + dp.size()) {
    std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    zlog::Print("ZylFlowInit: incorrect port format: strconv.ParseInt: parsing \"" + dp + "\": " + why + "\n");
    return -1;
  }
  std::string perr;
  auto free1 = getOpenPort(static_cast<int>(start), &perr);
  if (!free1) {
    zlog::Print("ZylFlowInit: error getting available port: " + perr + "\n");
    return -1;
  }
  if (logpath && *logpath) SetLogpath(logpath);

  std::string u = str(url);
  if (u.empty()) u = "127.0.0.1";
  std::string du = str(debugurl);
  if (du.empty()) du = "127.0.0.1";
  ClientPtr c = makeClient(u, str(port), str(pair), du, std::to_string(*free1), vpn != 0, max_ch_cap);
  ps().cl.store(c);
  if (runLoop(c)) return -1;
  waitReady(c);

  Timing t = GetTiming();
  std::string gurl = str(global_cache_url);
  if (!gurl.empty()) {
    auto free2 = getOpenPort(*free1, &perr);
    if (!free2) {
      zlog::Print("ZylFlowInit: error getting available port: " + perr + "\n");
      return -1;
    }
    ClientPtr g = makeClient(gurl, str(global_cache_port), str(global_cache_pair), du, std::to_string(*free2),
                             vpn != 0, max_ch_cap);
    ps().gcl.store(g);
    if (runLoop(g)) return -1;
    waitReady(g);
  }
  std::this_thread::sleep_for(t.settle);
  return 0;
}

void SetZylfsTimeout(std::int64_t timeout) { ps().zylfsTimeout = timeout; }
std::int64_t ZylfsTimeout() { return ps().zylfsTimeout; }

void SetLogpath(const char* path) {
  if (!path || !*path) return;
  // Created with mode 0644 and appended to (the warmer follows this log as
  // it grows); on failure the log stays where it was.
  (void)zlog::SetOutputFile(path);
}

// ---- the retry family -------------------------------------------------------------

std::int64_t Getfile(const char* name, const char* dst, unsigned char pub, const clib::GetfileProgress* progress) {
  std::string n = str(name), d = str(dst);
  if (pub != 0 && ps().glerr.load() < 5) {
    ClientPtr g = ps().gcl.load();
    if (g && g->State() == "ready") {
      std::int64_t cerr = 0;
      auto err = g->GetfileAsync(n, d, cerr, progress);
      if (!err && cerr == 0) return 0;
      zlog::Print("Global Cache Error  " + (err ? err.text() : std::string()) + " , cerr: " + std::to_string(cerr) +
                  " counter: " + std::to_string(ps().glerr.load()) + "\n");
      if (err) ps().glerr.fetch_add(1);
    }
  }
  return retry(
      2, false, [&](std::int64_t) { return "Retrying Getfile for " + n + " \n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        if (auto err = c.GetfileAsync(n, d, cerr, progress)) return failed(err, cerr);
        return 0;
      });
}

std::int64_t Putfile(const char* name, const char* dst, std::int64_t* id) {
  std::string n = str(name), d = str(dst);
  return retry(
      1, false, [&](std::int64_t) { return "Retrying Putfile for " + n + " \n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        if (auto err = c.PutfileAsync(n, d, id, cerr)) return failed(err, cerr);
        return 0;
      });
}

std::int64_t Readdir(const char* name, const char* passthrough, int snapshot) {
  std::string n = str(name), p = str(passthrough);
  return retry(
      2, false, [&](std::int64_t) { return "Retrying Readdir for " + n + " \n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        std::vector<zylrpc::FileInfoWithLink> list;
        if (auto err = c.Readdir(n, p, list, cerr)) return failed(err, cerr);
        // A listing that a failure ended (a reply error, or a code other
        // than the mount point's) holds only what came before it: it is not
        // handed over as if it were the directory's listing, and its code
        // is the answer (a reply error has no code of its own: -1).
        if (cerr != 0 && cerr != 30000) {
          zlog::Print("Readdir " + n + " ended by a failure (" + std::to_string(cerr) + "), " +
                      std::to_string(list.size()) + " entries dropped\n");
          return 0;
        }
        char* dn = dupText(n);
        char* pt = dupText(p);
        std::vector<StatLink> arr(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
          copyAttrib(list[i].Fileinfo, &arr[i].st);
          arr[i].name = dupText(list[i].Fileinfo.Name);
          arr[i].targetlink = dupText(list[i].TargetLink);
        }
        Readdir_client_cb(dn, pt, snapshot, arr.data(), static_cast<int>(arr.size()));
        for (auto& e : arr) {
          std::free(e.name);
          std::free(e.targetlink);
        }
        std::free(dn);
        std::free(pt);
        return 0;
      });
}

std::int64_t GetAttribute(const char* name, struct stat* a, const char*) {
  std::string n = str(name);
  return retry(
      2, false,
      [&](std::int64_t left) {
        return "Retrying GetAttribute for " + n + " for next " + std::to_string(left) + " secs \n";
      },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        std::optional<zylrpc::FileInfo> info;
        std::string target;
        if (auto err = c.GetAttrib(n, info, target, cerr)) return failed(err, cerr);
        if (info && a) copyAttrib(*info, a);
        return 0;
      });
}

std::int64_t Ftruncate(const char* name, std::uint64_t size) {
  std::string n = str(name);
  return retry(
      2, false, [&](std::int64_t) { return "Retrying Ftruncate for " + n + " \n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        if (auto err = c.Ftruncate(n, size, cerr)) return failed(err, cerr);
        return 0;
      });
}

std::int64_t Fchmod(const char* name, std::uint64_t mode) {
  std::string n = str(name);
  return retry(
      2, false, [&](std::int64_t) { return "Retrying Fchmod for " + n + " \n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        if (auto err = c.Fchmod(n, mode, cerr)) return failed(err, cerr);
        return 0;
      });
}

std::int64_t Utimes(const char* name, Time64 atime, Time64 mtime) {
  std::string n = str(name);
  return retry(
      2, false, [&](std::int64_t) { return "Retrying Utimes for " + n + " \n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        std::array<timeval, 2> tv{toTimeval(atime), toTimeval(mtime)};
        if (auto err = c.Utimes(n, tv, cerr)) return failed(err, cerr);
        return 0;
      });
}

std::int64_t Rename(const char* src, const char* dst) {
  std::string s = str(src), d = str(dst);
  return retry(
      2, false, [&](std::int64_t) { return "Retrying Rename for " + s + " to " + d + "\n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        if (auto err = c.RenameFile(s, d, cerr)) return failed(err, cerr);
        return 0;
      });
}

std::int64_t Unlink(const char* name) {
  std::string n = str(name);
  return retry(
      2, false, [&](std::int64_t) { return "Retrying Unlink for " + n + "\n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        if (auto err = c.UnlinkFile(n, cerr)) return failed(err, cerr);
        return 0;
      });
}

std::int64_t Readlink(const char* name, MiniLink* a) {
  std::string n = str(name);
  return retry(
      2, false, [&](std::int64_t) { return "Retrying Readlink for " + n + " \n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        std::string target;
        std::vector<zylrpc::FileInfo> list;
        if (auto err = c.Readlink(n, false, target, list, cerr)) return failed(err, cerr);
        zlog::Print("-- Readlink " + target + " \n");
        if (a) {
          std::free(a->link);
          a->link = dupText(target);
          a->size = static_cast<std::int32_t>(target.size());
        }
        return 0;
      });
}

std::int64_t GetAutofs(const char* name) {
  std::string n = str(name);
  return retry(
      2, true, [&](std::int64_t) { return "Retrying GetAutofs for " + n + " \n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        std::int64_t result = -1;
        if (auto err = c.Getautofs(n, result, cerr)) return failed(err, cerr);
        return result;
      });
}

std::int64_t Logpath(const char* name) {
  std::string n = str(name);
  return retry(
      2, true, [&](std::int64_t) { return "Retrying Logpath for " + n + " \n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        int rc = -1;
        if (auto err = c.Logpath(n, rc, cerr)) return failed(err, cerr);
        return 0;
      });
}

std::int64_t LockFile(const char* name, int openflags, int fcntl_comm, struct flock* lock_args, int fd_local,
                      int* fd_remote) {
  std::string n = str(name);
  return retry(
      2, false, [&](std::int64_t) { return "Retrying LockFile for " + n + " \n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        zylrpc::LockRecord rec;
        if (lock_args) {
          rec.Type = lock_args->l_type;
          rec.Whence = lock_args->l_whence;
          rec.Start = lock_args->l_start;
          rec.Len = lock_args->l_len;
          rec.Pid = lock_args->l_pid;
        }
        int rc = -1;
        std::int64_t slot = 0;
        if (auto err = c.LockFile(n, openflags, fcntl_comm, rec, fd_local, rc, slot, cerr)) return failed(err, cerr);
        if (fd_remote) *fd_remote = static_cast<int>(slot);
        if (lock_args) {
          lock_args->l_type = rec.Type;
          lock_args->l_whence = rec.Whence;
          lock_args->l_start = rec.Start;
          lock_args->l_len = rec.Len;
          lock_args->l_pid = rec.Pid;
        }
        return rc;
      });
}

std::int64_t CloseFD(int fd_local) {
  return retry(
      2, true, [&](std::int64_t) { return "Retrying CloseFD for " + std::to_string(fd_local) + " \n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        if (auto err = c.CloseFD(fd_local, cerr)) return failed(err, cerr);
        return 0;
      });
}

std::int64_t StreamWrite(std::int64_t id, const char* src, int size, std::int64_t offset) {
  // The caller's buffer is not used after the call returns.
  std::string bytes(src && size > 0 ? src : "", src && size > 0 ? static_cast<size_t>(size) : 0);
  return retry(
      2, true, [&](std::int64_t) { return "Retrying StreamWrite for " + std::to_string(id) + " \n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t { return c.StreamWrite(id, bytes, offset, cerr); });
}

std::int64_t Mkdir(const char* localname, const char* name) {
  std::string l = str(localname), n = str(name);
  return retry(
      2, true, [&](std::int64_t) { return "Retrying Mkdir for " + n + " \n"; },
      [&](clib::Client& c, std::int64_t& cerr) -> std::int64_t {
        int rc = -1;
        if (auto err = c.Mkdir(l, n, rc, cerr)) return failed(err, cerr);
        return rc;
      });
}

std::int64_t CloseStream(std::int64_t id, const char* path) {
  ClientPtr c = ps().cl.load();
  if (!c || c->State() != "ready") return -1;
  std::int64_t cerr = 0;
  if (c->CloseStream(id, str(path), cerr)) return -1;
  // A stream that the on-prem side did not take whole (it failed, or was
  // ended unused) answers its code: the file must then be written back.
  return cerr;
}

// ---- listing callback -----------------------------------------------------------

void set_readdircb(ReaddirCb c) { ps().cb = c; }

int Readdir_client_cb(const char* dirname, const char* passthrough, int snapshot, StatLink* list, int count) {
  if (auto c = ps().cb.load()) c(dirname, passthrough, snapshot, list, count);
  return 0;
}

// ---- helpers ----------------------------------------------------------------------

void copyAttrib(const zylrpc::FileInfo& fi, struct stat* st) {
  *st = {};
  st->st_nlink = 1;
  st->st_size = fi.Size;
  if (fi.Stat) {
    const auto& s = *fi.Stat;
    st->st_dev = s.Dev;
    st->st_ino = s.Ino;
    st->st_mode = s.Mode;
    st->st_uid = s.Uid;
    st->st_gid = s.Gid;
    st->st_atim = {static_cast<time_t>(s.Atim.Sec), static_cast<long>(s.Atim.Nsec)};
    st->st_mtim = {static_cast<time_t>(s.Mtim.Sec), static_cast<long>(s.Mtim.Nsec)};
    st->st_ctim = {static_cast<time_t>(s.Mtim.Sec), 0};
    return;
  }
  // Without a stat image: the type and permissions of the mode word and
  // the modification time.
  namespace m = zylrpc::mode;
  mode_t type = S_IFREG;
  if (fi.Mode & m::Dir) type = S_IFDIR;
  else if (fi.Mode & m::Symlink) type = S_IFLNK;
  else if (fi.Mode & m::NamedPipe) type = S_IFIFO;
  else if (fi.Mode & m::Socket) type = S_IFSOCK;
  else if (fi.Mode & m::CharDevice) type = S_IFCHR;
  else if (fi.Mode & m::Device) type = S_IFBLK;
  mode_t perm = fi.Mode & m::Perm;
  if (fi.Mode & m::Setuid) perm |= S_ISUID;
  if (fi.Mode & m::Setgid) perm |= S_ISGID;
  if (fi.Mode & m::Sticky) perm |= S_ISVTX;
  st->st_mode = type | perm;
  if (!fi.ModTime.IsZero()) {
    st->st_mtim = {static_cast<time_t>(fi.ModTime.sec), static_cast<long>(fi.ModTime.nsec)};
    st->st_atim = st->st_mtim;
    st->st_ctim = {static_cast<time_t>(fi.ModTime.sec), 0};
  }
}

// ---- tests --------------------------------------------------------------------------

std::shared_ptr<clib::Client> MainClient() { return ps().cl.load(); }
std::shared_ptr<clib::Client> GlobalCacheClient() { return ps().gcl.load(); }
std::uint32_t GlobalCacheErrors() { return ps().glerr.load(); }

void SetClientsForTest(std::shared_ptr<clib::Client> main, std::shared_ptr<clib::Client> global) {
  ps().cl.store(std::move(main));
  ps().gcl.store(std::move(global));
}

void StopForTest() {
  ps().stopping = true;
  for (ClientPtr c : {ps().cl.load(), ps().gcl.load()})
    if (c) c->Interrupt();
  std::vector<zthread::Thread> loops;
  {
    std::lock_guard lk(ps().loopsMu);
    loops.swap(ps().loops);
  }
  loops.clear();  // joins them
  ps().cl.store(nullptr);
  ps().gcl.store(nullptr);
  ps().glerr = 0;
  ps().stopping = false;
}

}  // namespace fsrpc
