#include "fsal/zylws/bridge.h"

#include <limits.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zylws {

namespace {

struct State {
  std::mutex initMu;  // the one start of the client part
  bool configured = false;
  bool started = false;
  Settings settings;
};
State& state() {
  static State* s = new State;  // read by host threads until the process ends
  return *s;
}

std::string text(const char* s, const char* dflt = "") { return s ? std::string(s) : std::string(dflt); }

// Every entry that names an on-prem path answers ENAMETOOLONG without a
// call when the prefixed path is longer than the platform allows.
int ws_getattr(const char*, const char* path, struct stat* st, char* linkbuf, void*) {
  auto p = RemotePath(path);
  if (!p) return ENAMETOOLONG;
  return static_cast<int>(std::llabs(fsrpc::GetAttribute(p->c_str(), st, linkbuf)));
}
int ws_ftruncate(const char* path, std::uint64_t size) {
  auto p = RemotePath(path);
  return p ? static_cast<int>(fsrpc::Ftruncate(p->c_str(), size)) : ENAMETOOLONG;
}
int ws_fchmod(const char* path, std::uint64_t mode) {
  auto p = RemotePath(path);
  return p ? static_cast<int>(fsrpc::Fchmod(p->c_str(), mode)) : ENAMETOOLONG;
}
int ws_utimes(const char* path, const fsrpc::Time64* t) {
  auto p = RemotePath(path);
  return p ? static_cast<int>(fsrpc::Utimes(p->c_str(), t[0], t[1])) : ENAMETOOLONG;
}
int ws_rename(const char* from, const char* to) {
  auto f = RemotePath(from), t = RemotePath(to);
  return f && t ? static_cast<int>(fsrpc::Rename(f->c_str(), t->c_str())) : ENAMETOOLONG;
}
int ws_unlink(const char* path) {
  auto p = RemotePath(path);
  return p ? static_cast<int>(fsrpc::Unlink(p->c_str())) : ENAMETOOLONG;
}
int ws_readdir(void*, const ReaddirReq* req, void*) {
  auto p = RemotePath(req->path);
  if (!p) return ENAMETOOLONG;
  return static_cast<int>(std::llabs(fsrpc::Readdir(p->c_str(), p->c_str(), static_cast<int>(req->snapshot))));
}
int ws_readlink(const char* path, char* buf, std::size_t len) {
  auto p = RemotePath(path);
  if (!p) return ENAMETOOLONG;
  fsrpc::MiniLink ml;
  int r = static_cast<int>(fsrpc::Readlink(p->c_str(), &ml));
  if (r == 0 && ml.link) {
    // A target that does not fit the caller's buffer whole is refused.
    std::size_t n = std::strlen(ml.link);
    if (n >= len) r = ENAMETOOLONG;
    else std::memcpy(buf, ml.link, n + 1);
  }
  std::free(ml.link);
  return r;
}
int ws_getfile(const char* path, const char* dst, void* progress, int pub) {
  auto p = RemotePath(path);
  if (!p) return ENAMETOOLONG;
  return static_cast<int>(fsrpc::Getfile(p->c_str(), dst, static_cast<unsigned char>(pub & 0xff),
                                         static_cast<const clib::GetfileProgress*>(progress)));
}
int ws_putfile(const char* src, const char* path, std::int64_t* id) {
  auto p = RemotePath(path);
  return p ? static_cast<int>(fsrpc::Putfile(src, p->c_str(), id)) : ENAMETOOLONG;
}
int ws_lock(const char* path, int openflags, int cmd, struct flock* lk, int fd_local, int* fd_remote) {
  auto p = RemotePath(path);
  return p ? static_cast<int>(fsrpc::LockFile(p->c_str(), openflags, cmd, lk, fd_local, fd_remote)) : ENAMETOOLONG;
}
int ws_closefd(int fd_local) { return static_cast<int>(fsrpc::CloseFD(fd_local)); }
int ws_closestream(std::int64_t id, const char* local) { return static_cast<int>(fsrpc::CloseStream(id, local)); }
int ws_write(std::int64_t id, const char* buf, std::int32_t count, std::int64_t off) {
  return static_cast<int>(fsrpc::StreamWrite(id, buf, count, off));
}

}  // namespace

Settings Settings::From(const zylfs_ws_params& p) {
  Settings s;
  s.Retry_SleepTime = p.Retry_SleepTime;
  s.Srv_Addr = text(p.Srv_Addr, "localhost");
  s.remote_repo_path = text(p.remote_repo_path);
  s.WS_Port = p.WS_Port;
  s.WS_Pair = text(p.WS_Pair);
  s.Use_Privileged_Client_Port = p.Use_Privileged_Client_Port;
  s.VPN = p.VPN;
  s.max_ch_cap = p.max_ch_cap;
  s.Srv_Global_Cache_Addr = text(p.Srv_Global_Cache_Addr);
  s.WS_Global_Cache_Port = p.WS_Global_Cache_Port;
  s.WS_Global_Cache_Pair = text(p.WS_Global_Cache_Pair);
  s.logpath = text(p.logpath);
  return s;
}

std::optional<std::string> RemotePath(const char* path) {
  std::string out = ws_settings().remote_repo_path + "/" + (path ? path : "");
  if (out.size() >= PATH_MAX) return std::nullopt;
  return out;
}

int ws_init_config(const zylfs_ws_params* p, int parseError) {
  State& s = state();
  if (s.configured) return 0;
  s.configured = true;
  if (p) s.settings = Settings::From(*p);
  return parseError ? 22 : 0;
}

const Settings& ws_settings() { return state().settings; }

void ws_set_timeout(std::int32_t seconds) { fsrpc::SetZylfsTimeout(static_cast<std::int64_t>(seconds)); }

int ws_init_ops(RemoteOps& ops) {
  FillOps(ops);
  return ws_init();
}

void FillOps(RemoteOps& ops) {
  ops = RemoteOps{};
  ops.getattr = ws_getattr;
  ops.getattr2 = ws_getattr;
  ops.ftruncate = ws_ftruncate;
  ops.fchmod = ws_fchmod;
  ops.utimes = ws_utimes;
  ops.rename = ws_rename;
  ops.unlink = ws_unlink;
  ops.readdir = ws_readdir;
  ops.readlink = ws_readlink;
  ops.getfile = ws_getfile;
  ops.putfile = ws_putfile;
  ops.lock = ws_lock;
  ops.closefd = ws_closefd;
  ops.closestream = ws_closestream;
  ops.write = ws_write;
}

int ws_init() {
  State& s = state();
  std::lock_guard lk(s.initMu);
  if (s.started) return 0;
  s.started = true;
  const Settings& c = s.settings;
  std::string port = std::to_string(c.WS_Port);
  std::string gport = std::to_string(c.WS_Global_Cache_Port);
  std::string pair = c.WS_Pair.substr(0, 4095);
  std::string gpair = c.WS_Global_Cache_Pair.substr(0, 4095);
  return fsrpc::ZylFlowInit(c.Srv_Addr.c_str(), port.c_str(), pair.c_str(), "127.0.0.1", "12000",
                            static_cast<unsigned char>(c.VPN), c.max_ch_cap, c.Srv_Global_Cache_Addr.c_str(),
                            gport.c_str(), gpair.c_str(), c.logpath.c_str());
}

int ws_mkdir(const char* localdir, const char* path) {
  auto p = RemotePath(path);
  return p ? static_cast<int>(fsrpc::Mkdir(localdir, p->c_str())) : ENAMETOOLONG;
}
int ws_logpath(const char* path) {
  auto p = RemotePath(path);
  return p ? static_cast<int>(fsrpc::Logpath(p->c_str())) : ENAMETOOLONG;
}
const char* ws_get_remote_repo_path() { return state().settings.remote_repo_path.c_str(); }
int ws_get_autofs(const char* path) { return static_cast<int>(fsrpc::GetAutofs(path)); }
void ws_set_logpath(const char* path) { fsrpc::SetLogpath(path); }

void ResetForTest() {
  State& s = state();
  std::lock_guard lk(s.initMu);
  s.configured = false;
  s.started = false;
  s.settings = Settings{};
}

}  // namespace zylws

extern "C" void zylfs_ws_params_defaults(struct zylfs_ws_params* p) {
  *p = {};
  p->Retry_SleepTime = 10;
  p->WS_Port = 443;
  p->Use_Privileged_Client_Port = true;
  p->max_ch_cap = 10;
  p->WS_Global_Cache_Port = 443;
}
