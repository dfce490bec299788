// The snapshot bridge: OffpremRpc.Snapshot hands a request of 16 strings to
// the cache layer's snapshot routine and answers with its output as a Stdio.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/zylrpc/service.h"
#include "app/zylrpc/snapshot_c.h"
#include "model/records.h"
#include "pkg/util/zlog/log.h"

namespace {

std::atomic<zyl_snapshot_routine> routine{nullptr};

}  // namespace

extern "C" void zyl_register_snapshot_routine(zyl_snapshot_routine fn) { routine.store(fn); }

extern "C" int zyl_snapshot_stub(struct Snapshot*, int, char*, char*) {
  static const char line[] = "create_snapshot_wrapper stubbed\n";
  std::fflush(stdout);
  ssize_t r = ::write(STDOUT_FILENO, line, sizeof line - 1);
  (void)r;
  // Other threads are running: end at once, without static destructors.
  std::_Exit(1);
}

namespace zylrpc {

namespace {

constexpr std::size_t kSnapshotStrings = 16;

// Memory of the C allocator, freed on every way out.
struct CBuf {
  char* p = nullptr;
  CBuf() = default;
  CBuf(const CBuf&) = delete;
  CBuf& operator=(const CBuf&) = delete;
  ~CBuf() { std::free(p); }
};

// Runs the routine on the first 16 strings (the caller checked there are
// at least 16).
model::Stdio Csnapshot(zyl_snapshot_routine fn, const std::vector<std::string>& args) {
  CBuf strs[kSnapshotStrings];
  for (std::size_t i = 0; i < kSnapshotStrings; ++i) {
    // A string that holds a NUL byte reaches the routine cut at that byte.
    strs[i].p = ::strndup(args[i].c_str(), std::strlen(args[i].c_str()));
    if (!strs[i].p) return model::Stdio{"", "", "Snapshot failed : out of memory"};
  }
  CBuf out, err;
  out.p = static_cast<char*>(std::malloc(ZYL_SNAPSHOT_BUF_SIZE));
  err.p = static_cast<char*>(std::malloc(ZYL_SNAPSHOT_BUF_SIZE));
  if (!out.p || !err.p) return model::Stdio{"", "", "Snapshot failed : out of memory"};
  // The routine writes both texts first; empty texts keep a routine that
  // does not from leaving garbage behind.
  out.p[0] = '\0';
  err.p[0] = '\0';

  struct Snapshot req {
    strs[0].p, strs[1].p, strs[2].p, strs[3].p, strs[4].p, strs[5].p, strs[6].p, strs[7].p, strs[8].p, strs[9].p,
        strs[10].p, strs[11].p, strs[12].p, strs[13].p, strs[14].p, strs[15].p
  };
  int rc = fn(&req, ZYL_SNAPSHOT_BUF_SIZE, out.p, err.p);
  // Texts end at their NUL, or at the buffer's end for a routine that
  // filled it without one.
  out.p[ZYL_SNAPSHOT_BUF_SIZE - 1] = '\0';
  err.p[ZYL_SNAPSHOT_BUF_SIZE - 1] = '\0';

  model::Stdio s;
  s.Stdout = out.p;
  s.Stderr = err.p;
  if (rc != 0) s.Error = "Snapshot failed : " + s.Stderr;
  return s;
}

}  // namespace

namespace impl {

zerr::Error Snapshot(const Incoming& in, Outgoing& out) {
  std::string_view text = in.Data ? std::string_view((*in.Data)[0].str()) : std::string_view{};
  std::vector<std::string> args;
  if (zjson::Unmarshal(text, args)) {
    zlog::Print("ERROR: Snapshot: Json decode failed");
    return zerr::Error::Msg("ERROR: Snapshot: Json decode failed");
  }
  if (args.size() < kSnapshotStrings) {
    // A short request has no agreed meaning: it is not passed on.
    std::string msg = fmt::format("ERROR: Snapshot: request holds {} strings, {} expected", args.size(),
                                  kSnapshotStrings);
    zlog::Print(msg);
    return zerr::Error::Msg(msg);
  }
  zyl_snapshot_routine fn = routine.load();
  if (!fn) {
    // A library user that has not installed its routine yet: the request
    // fails, the process goes on.
    static const char msg[] = "ERROR: Snapshot: no snapshot routine installed";
    zlog::Print(msg);
    return zerr::Error::Msg(msg);
  }
  model::Stdio s = Csnapshot(fn, args);
  out.Data = zjson::Bytes(zjson::Marshal(s));
  out.Message = in.Message;
  out.Error = 0;
  return {};
}

}  // namespace impl
}  // namespace zylrpc
