// The cache record of one entry: 184 bytes, little-endian, at fixed offsets,
// read and written whole at offset 0. The codec does not depend on the
// machine's struct stat: the stat image has its own member record.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace cache {

// Where an entry's authoritative copy or content is.
enum Location : std::uint32_t {
  UNKNOWN = 1,
  LOCAL = 2,
  REMOTE = 4,
  DELETED = 8,
};

// The stat image inside a record (the Linux x86-64 layout).
struct StatImage {
  std::uint64_t dev = 0, ino = 0, nlink = 0;
  std::uint32_t mode = 0, uid = 0, gid = 0;
  std::uint32_t pad0 = 0;  // kept as read
  std::uint64_t rdev = 0;
  std::int64_t size = 0, blksize = 0, blocks = 0;
  std::int64_t atimeSec = 0, atimeNsec = 0, mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  std::array<std::int64_t, 3> reserved{};

  static StatImage From(const struct stat& st);
  struct stat ToStat() const;
  friend bool operator==(const StatImage&, const StatImage&) = default;
};

struct CacheStatRecord {
  std::int32_t AutomountPath = 0;
  std::int32_t BackupLevel = 0;
  std::int32_t Modified = 0;
  std::int32_t ResetLog = 0;
  std::uint32_t Origin = 0;
  std::uint32_t CurrentLocation = 0;
  std::uint64_t SyncTime = 0;
  std::int32_t RemoteSync = 0;
  std::uint32_t Padding = 0;  // kept as read
  StatImage st;

  static constexpr std::size_t kSize = 184;
  using Bytes = std::array<unsigned char, kSize>;

  static CacheStatRecord Decode(std::span<const unsigned char, kSize> b);
  Bytes Encode() const;
  friend bool operator==(const CacheStatRecord&, const CacheStatRecord&) = default;
};

// Offsets of the record's fields.
namespace off {
inline constexpr std::size_t AutomountPath = 0, BackupLevel = 4, Modified = 8, ResetLog = 12, Origin = 16,
                             CurrentLocation = 20, SyncTime = 24, RemoteSync = 32, Padding = 36, Stat = 40,
                             StDev = 40, StIno = 48, StNlink = 56, StMode = 64, StUid = 68, StGid = 72,
                             StPad = 76, StRdev = 80, StSize = 88, StBlksize = 96, StBlocks = 104, StAtime = 112,
                             StAtimeNsec = 120, StMtime = 128, StMtimeNsec = 136, StCtime = 144, StCtimeNsec = 152,
                             StReserved = 160, End = 184;
}  // namespace off

// The byte ranges of the record locks.
inline constexpr off_t kSharedLockLen = 184;     // readers: bytes 0..183
inline constexpr off_t kExclusiveLockLen = 40;   // writers: bytes 0..39

}  // namespace cache
