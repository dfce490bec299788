// The mount-point probe of the on-prem listing and of Getautofs.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "app/zylrpc/fileops.h"
#include "pkg/util/subproc/subproc.h"

namespace zylrpc {

namespace {

std::mutex probeMu;
std::optional<MountProbePrograms> probeOverride;

// The programs to ask; overridden says they were set for a test.
MountProbePrograms Programs(bool& overridden) {
  std::lock_guard lk(probeMu);
  overridden = probeOverride.has_value();
  return probeOverride.value_or(MountProbePrograms{});
}

// The kernel's own answer: statx reports whether a path (links followed, as
// findmnt resolves them; an automount point is not triggered) is the root of
// a mount, bind mounts included. Empty when the kernel cannot tell (older
// than 5.8) and when it will not look at the path (closed to this process,
// a mount gone stale or dead): findmnt still finds such a path by its name
// in the mount table. A path that is not there is no mount point.
std::optional<bool> KernelSaysMountRoot(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::nullopt;
  }
  if (!(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) return std::nullopt;
  return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Runs argv directly (no shell): standard input from /dev/null, standard
// error discarded, standard output collected into *out when out is given.
// True when the program exited with 0; one that cannot be started fails.
bool RunProgram(const std::vector<std::string>& argv, std::string* out) {
  subproc::Options opts;
  opts.argv = argv;
  opts.discardStdout = out == nullptr;
  opts.discardStderr = true;
  auto p = subproc::Process::Start(opts);
  if (!p) return false;
  if (out) (void)p->Drain([out](std::string_view s) { out->append(s); }, {});
  return p->Wait().ok();
}

// Decodes the octal escapes (\040 for a blank, ...) that mount listings use
// in mount-point names.
std::string Unescape(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      r.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    r.push_back(s[i]);
  }
  return r;
}

std::string_view TrimTrailingSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

void SetMountProbeProgramsForTest(std::optional<MountProbePrograms> p) {
  std::lock_guard lk(probeMu);
  probeOverride = std::move(p);
}

bool MountListHas(std::string_view output, std::string_view path) {
  std::string_view want = TrimTrailingSlashes(path);
  if (want.empty()) return false;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    // "SOURCE on DIR type FSTYPE (OPTIONS)"; blanks inside SOURCE and DIR
    // are escaped, so the separators are the first " on " and the last
    // " type " after it.
    size_t on = line.find(" on ");
    if (on == std::string_view::npos) continue;
    std::string_view rest = line.substr(on + 4);
    size_t type = rest.rfind(" type ");
    std::string_view dir = type == std::string_view::npos ? rest : rest.substr(0, type);
    if (TrimTrailingSlashes(Unescape(dir)) == want) return true;
  }
  return false;
}

bool IsMountPoint(const std::string& path) {
  bool overridden = false;
  MountProbePrograms progs = Programs(overridden);
  // A listing asks for every directory it lists: one system call instead
  // of a program run each time.
  if (!overridden && !path.empty()) {
    if (auto root = KernelSaysMountRoot(path)) return *root;
  }
  struct stat st {};
  if (::stat(progs.findmnt.c_str(), &st) == 0) {
    // "--" keeps a path that begins with "-" from being read as an option.
    return RunProgram({progs.findmnt, "--", path}, nullptr);
  }
  std::string out;
  if (!RunProgram({progs.mount}, &out)) return false;
  return MountListHas(out, path);
}

}  // namespace zylrpc
