#include "tests/zylfs/ganesha.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "tests/support/files.h"
#include "tests/support/net.h"
#include "tests/support/sanitizer.h"

namespace zylfstest {
namespace fs = std::filesystem;

namespace {

constexpr const char* kDaemon = "/usr/bin/ganesha.nfsd";
constexpr const char* kVfsModule = "/usr/lib/x86_64-linux-gnu/ganesha/libfsalvfs.so";

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

}  // namespace

std::string GaneshaUnavailable() {
  // The stock daemon is not built with the sanitizer runtime, so a sanitizer
  // build of the module cannot be loaded into it.
  if (testsupport::kSanitized)
    return "a sanitizer build of the module cannot be loaded into the stock NFS daemon; the normal build runs this";
  if (geteuid() != 0) return "the NFS daemon needs root";
  if (access(kDaemon, X_OK) != 0) return "ganesha.nfsd is not installed";
  if (access(kVfsModule, R_OK) != 0) return "the NFS daemon's VFS module is not installed";
  if (std::string(ZYLFS_MODULE).empty() || access(ZYLFS_MODULE, R_OK) != 0) {
    return "libfsalzylfs.so was not built (NFS-Ganesha headers missing)";
  }
  if (access("/usr/bin/nfs-ls", X_OK) != 0 || access("/usr/bin/nfs-cat", X_OK) != 0) {
    return "the libnfs tools are not installed";
  }
  return {};
}

Ganesha::Ganesha(std::string exports, std::vector<std::string> env)
    : exports_(std::move(exports)), env_(std::move(env)) {
  char tmpl[] = "/tmp/zylfs-ganesha-XXXXXX";
  dir_ = mkdtemp(tmpl);
}

Ganesha::~Ganesha() {
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Ganesha::Start() {
  fs::create_directories(dir_ + "/plugins");
  fs::create_directories(dir_ + "/recovery");
  std::error_code ec;
  fs::create_symlink(kVfsModule, dir_ + "/plugins/libfsalvfs.so", ec);
  fs::create_symlink(ZYLFS_MODULE, dir_ + "/plugins/libfsalzylfs.so", ec);
  port_ = testsupport::FreePort();
  if (nfs3_) mntPort_ = testsupport::FreePort();
  {
    std::ofstream conf(dir_ + "/ganesha.conf");
    conf << "NFS_CORE_PARAM { Protocols = " << (nfs3_ ? "3, 4" : "4") << "; NFS_Port = " << port_;
    if (nfs3_) conf << "; MNT_Port = " << mntPort_;
    conf << "; Bind_addr = 127.0.0.1; Enable_NLM = false; Enable_RQUOTA = false;"
         << " Plugins_Dir = \"" << dir_ << "/plugins\"; }\n"
         << "NFSV4 { Graceless = true; RecoveryRoot = \"" << dir_ << "/recovery\"; }\n"
         << "NFS_KRB5 { Active_krb5 = false; }\n"
         // Listings and attributes reach the module on every request.
         << "MDCACHE { Dir_Chunk = 0; }\n"
         << ReplaceAll(exports_, "@DIR@", dir_) << "\n";
  }
  std::string conf = dir_ + "/ganesha.conf", log = dir_ + "/ganesha.log", pidf = dir_ + "/ganesha.pid";
  proc_ = std::make_unique<testsupport::Child>(
      testsupport::ChildOptions{.argv = {kDaemon, "-F", "-f", conf, "-L", log, "-p", pidf},
                                .env = testsupport::EnvWith(env_),
                                .dir = dir_,
                                .out = dir_ + "/stderr.log",
                                .stopSignal = SIGTERM});
  if (proc_->pid() < 0) {
    proc_.reset();
    return "ganesha.nfsd could not be started";
  }
  bool up = WaitFor([&] { return !proc_->Running() || testsupport::CanConnect(port_); }, std::chrono::seconds(15));
  if (!proc_->Running()) {
    proc_.reset();
    return "ganesha.nfsd ended at start; its log:\n" + Log();
  }
  if (up) return {};
  return "ganesha.nfsd did not listen within 15 s; its log:\n" + Log();
}

void Ganesha::Stop() { proc_.reset(); }

void Ganesha::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  proc_.reset();
}

std::string Ganesha::Log() const { return testsupport::ReadFile(dir_ + "/ganesha.log") + testsupport::ReadFile(dir_ + "/stderr.log"); }

std::string Ganesha::Url(const std::string& path) const {
  return "nfs://127.0.0.1" + path + "?version=4&nfsport=" + std::to_string(port_);
}

std::string Ganesha::Url3(const std::string& exportPath) const {
  return "nfs://127.0.0.1" + exportPath + "?version=3&nfsport=" + std::to_string(port_) +
         "&mountport=" + std::to_string(mntPort_);
}

std::string RpcbindUnavailable() {
  auto r = RunArgs({"/usr/sbin/rpcinfo", "-p", "127.0.0.1"}, 10);
  if (r.status != 0) return "rpcbind does not answer on 127.0.0.1 (start it with rpcbind -w): " + r.err;
  return {};
}

}  // namespace zylfstest
