// Internals of the listing, attribute, lock, cache-metadata, infra and
// snapshot methods that more than one file (and the tests) use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/zylrpc/records.h"
#include "pkg/birpc/registry.h"
#include "pkg/util/zerr/error.h"

namespace zylrpc {

// Entries per part of a listing (Readdir, ReadMetadir).
inline constexpr std::size_t kListBatch = 50000;

// ---- listing parts -----------------------------------------------------------

// Sends a listing as the parts of one streamed reply: the entries' JSON is
// written straight into the text of the current batch, and every kListBatch
// entries that batch goes out as a partial part. At most one finished batch
// waits for the connection while the next one is built.
class ListParts {
 public:
  struct Style {
    zjson::Mode mode = zjson::Mode::Standard;
    bool lineFeed = false;       // the text of each part ends with a line feed
    bool nullAfterFull = false;  // a last batch after a full one is empty as "null", not "[]"
  };
  ListParts(birpc::Stream<Outgoing>& out, Style style) : out_(out), style_(style) {}

  zjson::Mode mode() const { return style_.mode; }
  // Room for the text of a batch of this many entries.
  void Reserve(std::size_t entries);
  // The text to which the next entry's JSON is appended.
  std::string& Next();
  // Marks the current batch as one that cannot be encoded (what was written
  // of it no longer matters); the first failure of a batch is kept.
  void Spoil(zerr::Error err);
  // Counts the entry just written (or spoilt). A full batch goes out as a
  // partial part. False when the listing must end: the batch could not be
  // encoded (failure() tells why) or the caller is gone.
  bool Added();
  const zerr::Error& failure() const { return failure_; }
  // The text of the last batch (the entries after the last full one), or the
  // failure that keeps it from being encoded.
  zerr::Result<std::string> Finish();

 private:
  std::string Close();
  birpc::Stream<Outgoing>& out_;
  const Style style_;
  std::string text_;
  std::size_t count_ = 0;
  std::size_t sent_ = 0;  // full batches sent
  std::size_t reserve_ = 0;
  zerr::Error failure_;
};

// ---- mount-point probe -----------------------------------------------------

// The programs the probe runs; tests point them elsewhere.
struct MountProbePrograms {
  std::string findmnt = "/bin/findmnt";
  std::string mount = "/sbin/mount";
};
void SetMountProbeProgramsForTest(std::optional<MountProbePrograms> p);

// True when path is a mount point: the kernel says it is the root of a
// mount (statx), or, where the kernel cannot tell, "findmnt -- PATH" exits
// with 0, or, where findmnt is missing, a line of `mount` names exactly PATH
// as its mount point. Any failure of the programs means "not a mount point".
// Programs set for a test are always run.
bool IsMountPoint(const std::string& path);

// True when a line of `mount` output ("SRC on DIR type T (opts)") has DIR
// equal to path (octal escapes such as \040 decoded; a trailing separator
// of path ignored).
bool MountListHas(std::string_view mountOutput, std::string_view path);

// ---- infra file ------------------------------------------------------------

inline constexpr const char* kInfraFile = "/opt/zylvanta/zylfs/etc/ganesha/infra";
void SetInfraPathForTest(std::optional<std::string> path);

// ---- record locks ----------------------------------------------------------

// The system's lock record as the peers carry it in JSON.
struct LockRecord {
  std::int16_t Type = 0;
  std::int16_t Whence = 0;
  std::array<std::uint8_t, 4> Pad_cgo_0{};
  std::int64_t Start = 0;
  std::int64_t Len = 0;
  std::int32_t Pid = 0;
  std::array<std::uint8_t, 4> Pad_cgo_1{};

  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Type", &LockRecord::Type), zjson::F("Whence", &LockRecord::Whence),
                           zjson::F("Pad_cgo_0", &LockRecord::Pad_cgo_0), zjson::F("Start", &LockRecord::Start),
                           zjson::F("Len", &LockRecord::Len), zjson::F("Pid", &LockRecord::Pid),
                           zjson::F("Pad_cgo_1", &LockRecord::Pad_cgo_1));
  }
};

// The argument of LockFile.
struct LockArgs {
  std::int64_t Openflags = 0;
  std::int64_t Fcntl_comm = 0;
  std::optional<LockRecord> Lock_args;
  std::int64_t Fd_local = 0;

  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Openflags", &LockArgs::Openflags), zjson::F("Fcntl_comm", &LockArgs::Fcntl_comm),
                           zjson::F("Lock_args", &LockArgs::Lock_args), zjson::F("Fd_local", &LockArgs::Fd_local));
  }
};

inline constexpr int kLockSlots = 1024;
// The open-file-description lock commands, the only ones LockFile runs.
inline constexpr std::int64_t kOfdGetLk = 36;
inline constexpr std::int64_t kOfdSetLk = 37;

// Number of taken slots (for tests and diagnostics).
int LockSlotsInUse();
// Empties every slot (closing files nobody else holds); for tests.
void ResetLockSlotsForTest();

// ---- JSON limits -------------------------------------------------------------

// A time that has a JSON form (years 0 to 9999).
bool TimeEncodable(const zjson::Time& t);
extern const char* const kTimeRangeError;

}  // namespace zylrpc
