// The debug methods except the directory download (download.cpp).
#include "pkg/clib/dbgapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/clib/client.h"
#include "pkg/util/subproc/subproc.h"
#include "pkg/util/zfile/zfile.h"
#include "pkg/util/zlog/log.h"
#include "pkg/util/zsecret/zsecret.h"
#include "pkg/util/zthread/zthread.h"
#include "pkg/util/zurl/zurl.h"
#include "pkg/zydbg/jobqueue.h"
#include "pkg/zyltunnel/client/command.h"
#include "pkg/zyltunnel/share/tasks.h"

namespace clib {

namespace {

const char* kAuthFailed = "Auth Pair Failed";
zerr::Error authError() { return zerr::Error::Msg("Failed: Auth Pair not matching"); }
zerr::Error notReady() { return zerr::Error::Msg("Remote connection not ready"); }

constexpr int kBudget = 900;  // seconds
constexpr int kPause = 60;    // seconds

// Whether a job's run-service host is the configured hub ("url" setting, a
// host name or address, possibly written with a scheme or in brackets).
bool SameHost(std::string host, std::string url) {
  url = std::string(zurl::Split(url).authority);
  for (auto* s : {&host, &url}) {
    if (s->size() >= 2 && s->front() == '[' && s->back() == ']') *s = s->substr(1, s->size() - 2);
    std::transform(s->begin(), s->end(), s->begin(), [](unsigned char c) { return std::tolower(c); });
  }
  return !url.empty() && host == url;
}

}  // namespace

std::string ProgramName() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(f, first, '\0');
  return first;
}

Dbgapi::Dbgapi(std::weak_ptr<Client> cl, std::string pair, DbgHooks hooks)
    : Pair(std::move(pair)), cl_(std::move(cl)), hooks_(std::move(hooks)) {
  if (!hooks_.wait) hooks_.wait = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  if (!hooks_.exit) hooks_.exit = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  if (hooks_.exe.empty()) hooks_.exe = "/proc/self/exe";
}

std::shared_ptr<Client> Dbgapi::ready() const {
  auto c = cl_.lock();
  if (!c || c->State() != "ready") return nullptr;
  return c;
}

template <class T>
Ret<T> Dbgapi::retry(const std::string& what, const std::function<Step<T>(std::int64_t&)>& step) const {
  std::int64_t cerr = 0;
  int budget = kBudget;
  Step<T> s;
  for (;;) {
    s = step(cerr);
    if (s.status != -1 || cerr != 0) break;
    zlog::Printf("Remote connection not ready, retrying {} in {} seconds\n", what, kPause);
    hooks_.wait(std::chrono::seconds(kPause));
    budget -= kPause;
    if (budget <= 0) break;
  }
  return answer(std::move(s), cerr);
}

template <class T>
Ret<T> Dbgapi::answer(Step<T> s, std::int64_t cerr) {
  if (cerr != 0 && s.status == 0) return {std::move(s.value), zerr::Error::Msg("Failed: ")};
  if (cerr == 0 && s.status == 0) return {std::move(s.value), std::move(s.err)};
  return {std::move(s.value), zerr::Error::Msg("Failed: " + s.err.text())};
}

// ---- inner steps -------------------------------------------------------------

Dbgapi::Step<std::string> Dbgapi::getlink(const GetLinkArg& a, std::int64_t& cerr) const {
  auto c = ready();
  if (!c) return {std::nullopt, notReady(), -1};
  std::string target;
  std::vector<zylrpc::FileInfo> list;
  if (c->Readlink(a.Linkname, true, target, list, cerr))
    return {std::string(), zerr::Error::Msg("Error receiving link: " + a.Linkname), 0};
  return {std::move(target), {}, 0};
}

// ---- methods -------------------------------------------------------------------

Dbgapi::Step<StatTargetLink> Dbgapi::attributes(Client& c, const std::string& name,
                                                zerr::Result<std::shared_ptr<birpc::ECall>> call,
                                                std::int64_t& cerr) {
  std::optional<zylrpc::FileInfo> info;
  std::string target;
  if (c.GetAttribEnd(name, std::move(call), info, target, cerr) || !info)
    return {std::nullopt, zerr::Error::Msg("Error receiving attribute for: " + name), 0};
  return {StatTargetLink{std::move(*info), std::move(target)}, {}, 0};
}

Ret<StatTargetLink> Dbgapi::Get_attributes(const GetAttribArg& a) const {
  if (!zsecret::Equal(a.Pair, Pair)) return {std::nullopt, authError()};
  return retry<StatTargetLink>(a.Filename, [&](std::int64_t& cerr) -> Step<StatTargetLink> {
    auto c = ready();
    if (!c) return {std::nullopt, notReady(), -1};
    return attributes(*c, a.Filename, c->GetAttribStart(a.Filename), cerr);
  });
}

// The destination is never written in place: the content goes into a new
// temporary beside it, which takes the destination's name only once it is
// complete and has its mode, so a fetch that fails (or a peer that goes)
// leaves what was there. A destination that is anything but a regular file
// (a link above all, which would be written through) is refused.
Ret<std::string> Dbgapi::Get_file(const GetFileArg& a) const {
  if (!zsecret::Equal(a.Pair, Pair)) return {kAuthFailed, authError()};
  // The attribute lookup: while the connection is ready, its request goes
  // out now and its answer is taken when needed, so that the fetch need not
  // wait for it; otherwise it is made first, with its own retries.
  std::optional<Ret<StatTargetLink>> attr;
  std::function<Ret<StatTargetLink>&()> attributesTaken;
  if (auto c = ready()) {
    auto call = c->GetAttribStart(a.Filename);
    attributesTaken = [&, c, call = std::move(call)]() mutable -> Ret<StatTargetLink>& {
      if (!attr) {
        std::int64_t cerr = 0;
        attr = answer(attributes(*c, a.Filename, std::move(call), cerr), cerr);
      }
      return *attr;
    };
  } else {
    attr = Get_attributes({a.Pair, a.Filename});
    attributesTaken = [&]() -> Ret<StatTargetLink>& { return *attr; };
  }
  auto attrFailed = [&]() -> std::optional<Ret<std::string>> {
    auto& got = attributesTaken();
    if (got.err) return Ret<std::string>{std::nullopt, zerr::Error::Msg("Failed: " + got.err.text())};
    return std::nullopt;
  };
  if (attr)
    if (auto failed = attrFailed()) return std::move(*failed);
  const std::string& dst = a.Loc_dirname;
  auto slash = dst.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : dst.substr(0, slash));
  std::string name = slash == std::string::npos ? dst : dst.substr(slash + 1);
  auto refuse = [&](const std::string& why) -> Ret<std::string> {
    // A failed lookup is answered first, as when it was made first.
    if (auto failed = attrFailed()) return std::move(*failed);
    zlog::Printf("Get_file {} to {}: {}\n", a.Filename, dst, why);
    return {std::nullopt, zerr::Error::Msg("Failed: " + why)};
  };
  if (name.empty() || name == "." || name == "..") return refuse("the destination names no file");
  zfile::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return refuse(zerr::Error::Path("open", parent, errno).text());
  struct stat old {};
  bool exists = ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return refuse(zerr::Error::Path("lstat", dst, errno).text());
  if (exists && !S_ISREG(old.st_mode)) return refuse(dst + " is not a regular file: not replaced");

  static std::atomic<std::uint64_t> seq{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = ".zylc." + std::to_string(::getpid()) + "." + std::to_string(seq.fetch_add(1)) + ".tmp";
    fd = ::openat(dir.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return refuse(zerr::Error::Path("open", parent + "/" + tmp, errno).text());
  }
  // The replacement keeps the owner of the file it replaces where this
  // process may give it.
  if (exists) (void)::fchown(fd, old.st_uid, old.st_gid);
  auto drop = [&] { (void)::unlinkat(dir.get(), tmp.c_str(), 0); };
  std::int64_t code = 0, status = 0;
  bool first = true;
  auto r = retry<std::string>(a.Filename, [&](std::int64_t& cerr) -> Step<std::string> {
    auto c = ready();
    if (!c) {
      status = -1;
      return {std::nullopt, notReady(), -1};
    }
    status = 0;
    // A later attempt starts over on an empty file.
    if (!first && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) {
      cerr = 1;
      return {std::nullopt, zerr::Error::Path("truncate", dst, errno), 0};
    }
    first = false;
    zerr::Error err;
    if (c->GetfileInto(a.Filename, fd, dst, cerr)) err = zerr::Error::Msg("Error receiving file: " + a.Filename);
    code = cerr;
    return {std::nullopt, std::move(err), 0};
  });
  auto fail = [&](Ret<std::string> out) {
    ::close(fd);
    drop();
    return out;
  };
  if (auto failed = attrFailed()) return fail(std::move(*failed));
  if (code != 0) return fail({std::nullopt, zerr::Error::Msg("Failed: ")});
  if (status != 0 || r.err) return fail({std::nullopt, std::move(r.err)});
  mode_t perm = zylrpc::mode::ToStat(attributesTaken().value->Stat.Mode) & 07777;
  if (::fchmod(fd, perm) != 0) return fail({std::nullopt, zerr::Error::Path("chmod", dst, errno)});
  // A file that replaces another is on disk before it takes the name: a
  // crash must not leave the name empty where the old content was. A new
  // name puts nothing that was there at risk and is left to the kernel's
  // writeback (a sync per file made a copy of many small files wait on the
  // disk for each); the copier syncs its whole target once at its end.
  if (exists && ::fsync(fd) != 0) return fail({std::nullopt, zerr::Error::Path("fsync", dst, errno)});
  // A destination that was there when the fetch began and has since been
  // removed (the copier drops its temporary when its call runs out of time)
  // is not made again: its caller gave it up.
  struct stat now {};
  if (exists && ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    zlog::Printf("Get_file {} to {}: the destination was removed meanwhile: not made again\n", a.Filename, dst);
    return fail({std::nullopt, zerr::Error::Msg("Failed: " + dst + " was removed meanwhile")});
  }
  auto dropWith = [&](zerr::Error err) -> Ret<std::string> {
    drop();
    return {std::nullopt, std::move(err)};
  };
  if (::close(fd) != 0) return dropWith(zerr::Error::Path("close", dst, errno));
  if (!exists) {
    // The name was free: it takes the file only while it still is. One made
    // meanwhile is replaced only once this file is on disk.
    if (::renameat2(dir.get(), tmp.c_str(), dir.get(), name.c_str(), RENAME_NOREPLACE) == 0) return {"success", {}};
    if (errno != EEXIST && errno != EINVAL) return dropWith(zerr::Error::Path("rename", dst, errno));
    zfile::Fd synced(::openat(dir.get(), tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!synced.ok() || ::fsync(synced.get()) != 0) return dropWith(zerr::Error::Path("fsync", dst, errno));
  }
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) != 0)
    return dropWith(zerr::Error::Path("rename", dst, errno));
  return {"success", {}};
}

Ret<std::string> Dbgapi::Get_link(const GetLinkArg& a) const {
  if (!zsecret::Equal(a.Pair, Pair)) return {kAuthFailed, authError()};
  return retry<std::string>(a.Linkname, [&](std::int64_t& cerr) { return getlink(a, cerr); });
}

Ret<std::vector<zylrpc::FileInfoWithLink>> Dbgapi::Get_readdir(const GetReaddirArg& a) const {
  if (!zsecret::Equal(a.Pair, Pair)) return {std::nullopt, authError()};
  using L = std::vector<zylrpc::FileInfoWithLink>;
  return retry<L>(a.Dirname, [&](std::int64_t& cerr) -> Step<L> {
    auto c = ready();
    if (!c) return {std::nullopt, notReady(), -1};
    L list;
    if (c->Readdir(a.Dirname, "", list, cerr))
      return {std::nullopt, zerr::Error::Msg("Error receiving readdir for: " + a.Dirname), 0};
    if (list.empty()) return {std::nullopt, {}, 0};  // an empty listing is null, as the peers write it
    return {std::move(list), {}, 0};
  });
}

Ret<std::vector<zylrpc::ZylMetaInfo>> Dbgapi::Get_metadir(const GetMetadirArg& a) const {
  if (!zsecret::Equal(a.Pair, Pair)) return {std::nullopt, authError()};
  using L = std::vector<zylrpc::ZylMetaInfo>;
  return retry<L>(a.MetaDir, [&](std::int64_t& cerr) -> Step<L> {
    auto c = ready();
    if (!c) return {std::nullopt, notReady(), -1};
    L list;
    if (c->ReadMetadir(a.MountPath, a.MetaDir, list, cerr))
      return {std::nullopt, zerr::Error::Msg("Error receiving metadir for: " + a.MetaDir), 0};
    if (list.empty()) return {std::nullopt, {}, 0};
    return {std::move(list), {}, 0};
  });
}

Ret<std::string> Dbgapi::Update_infra(const UpdateInfraArg& a) const {
  if (!zsecret::Equal(a.Pair, Pair)) return {kAuthFailed, authError()};
  return retry<std::string>(a.InfraFile, [&](std::int64_t& cerr) -> Step<std::string> {
    auto c = ready();
    if (!c) return {std::nullopt, notReady(), -1};
    if (c->UpdateInfra(a.InfraFile, cerr)) return {std::nullopt, zerr::Error::Msg("Error Updating Infra Cache"), 0};
    return {std::nullopt, zerr::Error::Msg(cerr != 0 ? "Failed" : "Success"), 0};
  });
}

Ret<model::Stdio> Dbgapi::Snapshot(const SnapshotArg& a) const {
  if (!zsecret::Equal(a.Pair, Pair)) return {std::nullopt, authError()};
  return retry<model::Stdio>(a.Paths, [&](std::int64_t& cerr) -> Step<model::Stdio> {
    auto c = ready();
    if (!c) return {std::nullopt, notReady(), -1};
    std::vector<std::string> req = {a.Mount_paths,      a.Paths,          a.Upload_filter,  a.Download_filter,
                                    a.Upload_depth,     a.Download_depth, a.Sync_depth,     a.Hybrid_depth,
                                    a.Upload_include,   a.Upload_exclude, a.Download_include, a.Download_exclude,
                                    a.Hybrid_include,   a.Hybrid_exclude, a.Reset_log_tag,  a.Stream_depth};
    model::Stdio out;
    if (c->Snapshot(req, out, cerr)) return {std::nullopt, zerr::Error::Msg("Error Updating Snapshot"), 0};
    // The peer answers a refused snapshot ("Snapshot failed : ...") in the
    // answer's error with a code of 0: that is a failure too.
    bool failed = cerr != 0 || !out.Error.empty();
    std::string outcome = failed ? "Failed" : "Success";
    if (!failed && !a.Reset_log_tag.empty()) {
      if (a.Reset_appendlog == "false") Truncatelogfile();
      zlog::Printf("--- Reset log {} ---\n", a.Reset_log_tag);
    }
    out.Error = outcome;
    // A non-zero status makes the retry answer "Failed: " + the outcome.
    std::int64_t status = cerr != 0 ? cerr : (failed ? 1 : 0);
    return {std::move(out), zerr::Error::Msg(outcome), status};
  });
}

Ret<std::string> Dbgapi::DestroyAll(const DestroyAllArg& a) const {
  if (!zsecret::Equal(a.Pair, Pair)) return {kAuthFailed, authError()};
  if (a.Command != "destroy_all")
    return {"DestroyAll  Failed", zerr::Error::Msg("Failed: Unknown command: " + a.Command)};
  zlog::Printf("destroy_all: exiting...\n");
  if (auto err = zthread::Background().Go([exit = hooks_.exit, delay = hooks_.destroyDelay] {
        std::this_thread::sleep_for(delay);
        zlog::Printf("destroy_all: exiting...done\n");
        exit(0);
      })) {
    zlog::Printf("destroy_all: {}\n", err.text());
    return {"DestroyAll  Failed", zerr::Error::Msg("Failed: " + err.text())};
  }
  return {std::nullopt, {}};
}

namespace {

// The websockets that carry a running in-process tunnel (one tunnel each),
// and the tunnels' threads. Never freed: a tunnel thread may still end
// while the process exits.
struct TunnelSockets {
  std::mutex mu;
  std::set<const wetsock::Conn*> held;
  share::Tasks threads;
};
TunnelSockets& tunnelSockets() {
  static auto* t = new TunnelSockets;
  return *t;
}

bool ClaimSocket(const wetsock::Conn* ws) {
  auto& t = tunnelSockets();
  std::lock_guard l(t.mu);
  return t.held.insert(ws).second;
}

void ReleaseSocket(const wetsock::Conn* ws) {
  auto& t = tunnelSockets();
  std::lock_guard l(t.mu);
  t.held.erase(ws);
}

// The websocket as the tunnel holds it: with it, the client's network
// threads it runs on, which stay until the tunnel lets the websocket go
// (after the client itself may be gone). The websocket goes first.
std::shared_ptr<wetsock::Conn> TunnelHeld(std::shared_ptr<wetsock::Conn> ws, std::shared_ptr<const void> net) {
  if (!ws) return ws;
  struct Hold {
    std::shared_ptr<const void> net;
    std::shared_ptr<wetsock::Conn> ws;
  };
  auto h = std::make_shared<Hold>(Hold{std::move(net), std::move(ws)});
  return std::shared_ptr<wetsock::Conn>(h, h->ws.get());
}

}  // namespace

void WaitForTunnels() { tunnelSockets().threads.Wait(); }

// The arguments are checked and the tunnel client built here, so that the
// answer says whether the tunnel starts; what happens after that (refusal,
// failed login, the end of the connection) ends only that tunnel, and is
// logged, never the process.
Ret<std::string> Dbgapi::ConnectTunnel(const TunnelArg& a) const {
  if (!zsecret::Equal(a.Pair, Pair)) return {kAuthFailed, authError()};
  if (a.Life != "permanent" && a.Life != "temporary")
    return {"TunnelArg Failed", zerr::Error::Msg("Failed: Unknown type: " + a.Life)};
  auto c = cl_.lock();
  if (!c) return {"TunnelArg Failed", zerr::Error::Msg("Failed: no client")};
  std::vector<std::string> args;
  for (std::size_t from = 0;;) {
    auto blank = a.Params.find(' ', from);
    args.push_back(a.Params.substr(from, blank == std::string::npos ? std::string::npos : blank - from));
    if (blank == std::string::npos) break;
    from = blank + 1;
  }
  auto ws = TunnelHeld(a.Life == "permanent" ? c->Wsp() : c->Wst(), c->NetHold());
  auto tunnel = client::PrepareTunnel(args, ws);
  if (!tunnel) {
    zlog::Printf("ConnectTunnel {}: {}\n", a.Life, tunnel.error().text());
    return {"TunnelArg Failed", tunnel.error()};
  }
  // Only a TLS-mode tunnel runs over the given websocket.
  const wetsock::Conn* used = (*tunnel)->UsesGivenWebsocket() ? ws.get() : nullptr;
  if (used && !ClaimSocket(used)) {
    zlog::Printf("ConnectTunnel {}: the {} tunnel connection already carries a tunnel\n", a.Life, a.Life);
    return {"TunnelArg Failed", zerr::Error::Msg("Failed: the " + a.Life + " tunnel connection is in use")};
  }
  auto run = std::make_shared<std::unique_ptr<client::Client>>(std::move(*tunnel));
  bool started = tunnelSockets().threads.Go([run, used, life = a.Life] {
    client::RunTunnel(std::move(*run));
    zlog::Printf("ConnectTunnel {}: the tunnel ended\n", life);
    if (used) ReleaseSocket(used);
  });
  if (!started) {
    if (used) ReleaseSocket(used);
    return {"TunnelArg Failed", zerr::Error::Msg("Failed: no thread for the tunnel")};
  }
  return {"TunnelArg started", {}};
}

// ---- idle timer ------------------------------------------------------------------

namespace {

// The process's idle timer. One task at most serves it; IdleTimeout calls
// are serialised by callMu.
struct TimeoutServer {
  std::mutex callMu;  // one IdleTimeout at a time
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;  // filled at least once
  bool running = false;  // a task serves the record
  bool stop = false;     // a stop request the task has not taken yet
  std::uint64_t gen = 0;
  std::chrono::milliseconds interval{0};
  std::string zylrunpath, project;

  void stopTask() {
    std::unique_lock lk(mu);
    if (!running) return;
    stop = true;
    cv.notify_all();
    cv.wait(lk, [&] { return !running; });
  }

  void start(std::uint64_t myGen) {
    std::unique_lock lk(mu);
    running = true;
    zlog::Printf("Idle Timer started\n");
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      cv.wait_until(lk, next, [&] { return stop; });
      if (stop) {
        stop = false;
        running = false;
        zlog::Printf("Idle Timer stopped\n");
        cv.notify_all();
        return;
      }
      next += interval;
      if (!zylrpc::OnpremIdle.exchange(true)) continue;  // a request came since the last tick
      zlog::Printf("Idle timeout destroying project\n");
      zlog::Printf("setsid nohup {} project destroy_all {}\n", zylrunpath, project);
      subproc::Options o;
      o.argv = {"setsid", "nohup", zylrunpath, "project", "destroy_all", project};
      auto p = subproc::Process::Start(o);
      if (!p) {
        zlog::Printf("Idle timer: starting the destroy command: {}\n", p.error().text());
        continue;
      }
      // Not waited for: it is reaped by a thread of its own (or, with no
      // thread to spare, by this one).
      auto proc = std::make_shared<subproc::Process>(std::move(*p));
      if (zthread::Background().Go([proc] { (void)proc->Wait(); })) (void)proc->Wait();
    }
  }
};

TimeoutServer& timeoutsrv() {
  static TimeoutServer* t = new TimeoutServer;  // lives until the process ends
  return *t;
}

bool parseDecimal(const std::string& s, long long& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    if (v > (std::numeric_limits<long long>::max() - (s[i] - '0')) / 10) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = neg ? -v : v;
  return true;
}

}  // namespace

Ret<std::string> Dbgapi::IdleTimeout(const IdleMonitor& a) const {
  if (!zsecret::Equal(a.Pair, Pair)) return {kAuthFailed, authError()};
  long long n = 0;
  // The timer waits on the steady clock: an interval it cannot count up to
  // (with room for the time already on it) would wrap and tick at once.
  auto hourTicks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(hooks_.hour).count();
  auto maxHours = std::chrono::steady_clock::duration::max().count() / 2 / std::max<decltype(hourTicks)>(hourTicks, 1);
  if (!parseDecimal(a.Idletime, n) || n > maxHours)
    return {"IdleTimeout incorrect value: " + a.Idletime,
            zerr::Error::Msg("Failed: IdleTimeout incorrect value: " + a.Idletime)};
  auto& t = timeoutsrv();
  std::lock_guard call(t.callMu);
  if (n <= 0) {
    bool started;
    {
      std::lock_guard lk(t.mu);
      started = t.started;
    }
    if (!started) {
      zlog::Printf("Idle Timer checked\n");
      return {"Idle Timer checked", {}};
    }
    t.stopTask();
    return {"Idle Timer stopped", {}};
  }
  t.stopTask();
  std::uint64_t gen;
  {
    std::lock_guard lk(t.mu);
    if (!t.started) {
      t.zylrunpath = a.Zylrunpath;
      t.project = a.Project;
      t.started = true;
    }
    t.interval = hooks_.hour * n;
    t.running = true;  // until the task takes over
    t.stop = false;
    gen = ++t.gen;
  }
  if (auto err = zthread::Background().Go([&t, gen] { t.start(gen); })) {
    {
      std::lock_guard lk(t.mu);
      t.running = false;
    }
    t.cv.notify_all();
    zlog::Printf("Idle Timer not started: {}\n", err.text());
    return {"Idle Timer not started", zerr::Error::Msg("Failed: " + err.text())};
  }
  return {"Idle Timer started", {}};
}

// ---- the table -------------------------------------------------------------------

zydbg::Api Dbgapi::Table() const {
  using zydbg::Method;
  Dbgapi self = *this;  // the methods take the value as it is now
  // The pairing check runs before every method, so that each one answers a
  // wrong key with the same text, also those whose result is a record or a
  // list (the methods check again for their direct callers).
  auto gate = [pair = Pair](const auto& a) -> std::optional<std::string> {
    if (!zsecret::Equal(a.Pair, pair)) return std::string(kAuthFailed);
    return std::nullopt;
  };
  zydbg::Api api;
  api.typeName = "Dbgapi";
  api.methods = {
      Method<TunnelArg>("ConnectTunnel", [self](const TunnelArg& a) { return self.ConnectTunnel(a); }, gate),
      Method<DestroyAllArg>("DestroyAll", [self](const DestroyAllArg& a) { return self.DestroyAll(a); }, gate),
      Method<DownloadArg>("Download_dir", [self](const DownloadArg& a) { return self.Download_dir(a); }, gate),
      Method<GetAttribArg>("Get_attributes", [self](const GetAttribArg& a) { return self.Get_attributes(a); },
                           gate),
      Method<GetFileArg>("Get_file", [self](const GetFileArg& a) { return self.Get_file(a); }, gate),
      Method<GetLinkArg>("Get_link", [self](const GetLinkArg& a) { return self.Get_link(a); }, gate),
      Method<GetMetadirArg>("Get_metadir", [self](const GetMetadirArg& a) { return self.Get_metadir(a); }, gate),
      Method<GetReaddirArg>("Get_readdir", [self](const GetReaddirArg& a) { return self.Get_readdir(a); }, gate),
      Method<IdleMonitor>("IdleTimeout", [self](const IdleMonitor& a) { return self.IdleTimeout(a); }, gate),
      Method<SnapshotArg>("Snapshot", [self](const SnapshotArg& a) { return self.Snapshot(a); }, gate),
      Method<UpdateInfraArg>("Update_infra", [self](const UpdateInfraArg& a) { return self.Update_infra(a); },
                             gate),
  };
  return api;
}

// ---- the client's debug API ------------------------------------------------------

namespace {

// Serves the debug API on a thread of its own once the run loop starts; a
// listener that cannot be bound is logged and the client goes on.
class DebugMonitor : public Monitor {
 public:
  explicit DebugMonitor(std::shared_ptr<zydbg::ZyDbg> d) : d_(std::move(d)) {}
  // The client goes: so does its listener.
  ~DebugMonitor() override { d_->Stop(); }
  void Serve() override {
    std::lock_guard lk(mu_);
    if (started_) return;
    // Not served without a thread; the next start of the loop tries again.
    if (auto err = zthread::Background().Go([d = d_] { (void)d->Serve(); }))
      zlog::Printf("debug API not served: {}\n", err.text());
    else
      started_ = true;
  }
  void Stop() override { d_->Stop(); }

 private:
  std::shared_ptr<zydbg::ZyDbg> d_;
  std::mutex mu_;
  bool started_ = false;
};

}  // namespace

void Client::initDebug() {
  sdbg_ = zydbg::InitZyDbg(Conf->Server.DebugUrl, Conf->Server.DebugPort, "debug");
  sdbg_->Pair = Conf->Server.Pair;
  DbgHooks hooks;
  hooks.listMode = Conf->Client.Onprem;
  Dbgapi api(weak_from_this(), Conf->Server.Pair, hooks);
  sdbg_->RegisterDbgApi(api.Table(), "debug");
  zydbg::JobQueue::Options q;
  q.caFile = Conf->Server.Cert;
  std::weak_ptr<Client> self = weak_from_this();
  // The credential goes only to jobs whose caller gave the pairing string
  // (the debug API decides), and only to the hub this client is configured
  // for: a local caller names the job's URL, and must not be able to send
  // the pairing string or the access token anywhere else.
  q.credential = [self](const std::string& host) -> std::pair<std::string, std::string> {
    auto c = self.lock();
    if (!c || !SameHost(host, c->Conf->Server.Url)) {
      if (c) zlog::Printf("jobqueue: run service {} is not the configured hub: no credential sent", host);
      return {};
    }
    if (!c->Conf->Server.Pair.empty()) return {"X-Zylvanta-Pair", c->Conf->Server.Pair};
    std::string token = c->AccessToken();
    if (!token.empty()) return {"Authorization", "Bearer " + token};
    return {};
  };
  zydbg::Initqueue(std::move(q));
  SetMonitor(std::make_shared<DebugMonitor>(sdbg_));
}

}  // namespace clib
