#include "fsal/cache/record.h"

#include <cstddef>
#include <cstring>

namespace cache {

namespace {

// The record as C lays it out; the codec's offsets must agree with it, and
// on x86-64 the stat image with the machine's own struct stat.
struct Layout {
  std::int32_t AutomountPath, BackupLevel, Modified, ResetLog;
  std::uint32_t Origin, CurrentLocation;
  std::uint64_t SyncTime;
  std::int32_t RemoteSync;
  std::uint32_t Padding;
  std::uint64_t dev, ino, nlink;
  std::uint32_t mode, uid, gid, pad0;
  std::uint64_t rdev;
  std::int64_t size, blksize, blocks;
  std::int64_t atime, atimeNsec, mtime, mtimeNsec, ctime, ctimeNsec;
  std::int64_t reserved[3];
};
static_assert(sizeof(Layout) == CacheStatRecord::kSize);
static_assert(offsetof(Layout, AutomountPath) == off::AutomountPath);
static_assert(offsetof(Layout, BackupLevel) == off::BackupLevel);
static_assert(offsetof(Layout, Modified) == off::Modified);
static_assert(offsetof(Layout, ResetLog) == off::ResetLog);
static_assert(offsetof(Layout, Origin) == off::Origin);
static_assert(offsetof(Layout, CurrentLocation) == off::CurrentLocation);
static_assert(offsetof(Layout, SyncTime) == off::SyncTime);
static_assert(offsetof(Layout, RemoteSync) == off::RemoteSync);
static_assert(offsetof(Layout, Padding) == off::Padding);
static_assert(offsetof(Layout, dev) == off::StDev && off::StDev == off::Stat);
static_assert(offsetof(Layout, ino) == off::StIno);
static_assert(offsetof(Layout, nlink) == off::StNlink);
static_assert(offsetof(Layout, mode) == off::StMode);
static_assert(offsetof(Layout, uid) == off::StUid);
static_assert(offsetof(Layout, gid) == off::StGid);
static_assert(offsetof(Layout, pad0) == off::StPad);
static_assert(offsetof(Layout, rdev) == off::StRdev);
static_assert(offsetof(Layout, size) == off::StSize);
static_assert(offsetof(Layout, blksize) == off::StBlksize);
static_assert(offsetof(Layout, blocks) == off::StBlocks);
static_assert(offsetof(Layout, atime) == off::StAtime);
static_assert(offsetof(Layout, atimeNsec) == off::StAtimeNsec);
static_assert(offsetof(Layout, mtime) == off::StMtime);
static_assert(offsetof(Layout, mtimeNsec) == off::StMtimeNsec);
static_assert(offsetof(Layout, ctime) == off::StCtime);
static_assert(offsetof(Layout, ctimeNsec) == off::StCtimeNsec);
static_assert(offsetof(Layout, reserved) == off::StReserved);
static_assert(off::End == CacheStatRecord::kSize);
#if defined(__x86_64__)
static_assert(sizeof(struct stat) == 144);
static_assert(offsetof(struct stat, st_ino) + off::Stat == off::StIno);
static_assert(offsetof(struct stat, st_mode) + off::Stat == off::StMode);
static_assert(offsetof(struct stat, st_size) + off::Stat == off::StSize);
static_assert(offsetof(struct stat, st_mtim) + off::Stat == off::StMtime);
static_assert(offsetof(struct stat, st_ctim) + off::Stat == off::StCtime);
#endif

template <class T>
void put(unsigned char* b, std::size_t at, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) b[at + i] = static_cast<unsigned char>(u >> (8 * i));
}
template <class T>
T get(const unsigned char* b, std::size_t at) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) u |= static_cast<U>(static_cast<U>(b[at + i]) << (8 * i));
  return static_cast<T>(u);
}

}  // namespace

StatImage StatImage::From(const struct stat& st) {
  StatImage s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.nlink = st.st_nlink;
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.rdev = st.st_rdev;
  s.size = st.st_size;
  s.blksize = st.st_blksize;
  s.blocks = st.st_blocks;
  s.atimeSec = st.st_atim.tv_sec;
  s.atimeNsec = st.st_atim.tv_nsec;
  s.mtimeSec = st.st_mtim.tv_sec;
  s.mtimeNsec = st.st_mtim.tv_nsec;
  s.ctimeSec = st.st_ctim.tv_sec;
  s.ctimeNsec = st.st_ctim.tv_nsec;
  return s;
}

struct stat StatImage::ToStat() const {
  struct stat st {};
  st.st_dev = dev;
  st.st_ino = ino;
  st.st_nlink = nlink;
  st.st_mode = mode;
  st.st_uid = uid;
  st.st_gid = gid;
  st.st_rdev = rdev;
  st.st_size = size;
  st.st_blksize = blksize;
  st.st_blocks = blocks;
  st.st_atim = {atimeSec, atimeNsec};
  st.st_mtim = {mtimeSec, mtimeNsec};
  st.st_ctim = {ctimeSec, ctimeNsec};
  return st;
}

CacheStatRecord CacheStatRecord::Decode(std::span<const unsigned char, kSize> s) {
  const unsigned char* b = s.data();
  CacheStatRecord r;
  r.AutomountPath = get<std::int32_t>(b, off::AutomountPath);
  r.BackupLevel = get<std::int32_t>(b, off::BackupLevel);
  r.Modified = get<std::int32_t>(b, off::Modified);
  r.ResetLog = get<std::int32_t>(b, off::ResetLog);
  r.Origin = get<std::uint32_t>(b, off::Origin);
  r.CurrentLocation = get<std::uint32_t>(b, off::CurrentLocation);
  r.SyncTime = get<std::uint64_t>(b, off::SyncTime);
  r.RemoteSync = get<std::int32_t>(b, off::RemoteSync);
  r.Padding = get<std::uint32_t>(b, off::Padding);
  StatImage& t = r.st;
  t.dev = get<std::uint64_t>(b, off::StDev);
  t.ino = get<std::uint64_t>(b, off::StIno);
  t.nlink = get<std::uint64_t>(b, off::StNlink);
  t.mode = get<std::uint32_t>(b, off::StMode);
  t.uid = get<std::uint32_t>(b, off::StUid);
  t.gid = get<std::uint32_t>(b, off::StGid);
  t.pad0 = get<std::uint32_t>(b, off::StPad);
  t.rdev = get<std::uint64_t>(b, off::StRdev);
  t.size = get<std::int64_t>(b, off::StSize);
  t.blksize = get<std::int64_t>(b, off::StBlksize);
  t.blocks = get<std::int64_t>(b, off::StBlocks);
  t.atimeSec = get<std::int64_t>(b, off::StAtime);
  t.atimeNsec = get<std::int64_t>(b, off::StAtimeNsec);
  t.mtimeSec = get<std::int64_t>(b, off::StMtime);
  t.mtimeNsec = get<std::int64_t>(b, off::StMtimeNsec);
  t.ctimeSec = get<std::int64_t>(b, off::StCtime);
  t.ctimeNsec = get<std::int64_t>(b, off::StCtimeNsec);
  for (std::size_t i = 0; i < 3; ++i) t.reserved[i] = get<std::int64_t>(b, off::StReserved + 8 * i);
  return r;
}

CacheStatRecord::Bytes CacheStatRecord::Encode() const {
  Bytes out{};
  unsigned char* b = out.data();
  put(b, off::AutomountPath, AutomountPath);
  put(b, off::BackupLevel, BackupLevel);
  put(b, off::Modified, Modified);
  put(b, off::ResetLog, ResetLog);
  put(b, off::Origin, Origin);
  put(b, off::CurrentLocation, CurrentLocation);
  put(b, off::SyncTime, SyncTime);
  put(b, off::RemoteSync, RemoteSync);
  put(b, off::Padding, Padding);
  put(b, off::StDev, st.dev);
  put(b, off::StIno, st.ino);
  put(b, off::StNlink, st.nlink);
  put(b, off::StMode, st.mode);
  put(b, off::StUid, st.uid);
  put(b, off::StGid, st.gid);
  put(b, off::StPad, st.pad0);
  put(b, off::StRdev, st.rdev);
  put(b, off::StSize, st.size);
  put(b, off::StBlksize, st.blksize);
  put(b, off::StBlocks, st.blocks);
  put(b, off::StAtime, st.atimeSec);
  put(b, off::StAtimeNsec, st.atimeNsec);
  put(b, off::StMtime, st.mtimeSec);
  put(b, off::StMtimeNsec, st.mtimeNsec);
  put(b, off::StCtime, st.ctimeSec);
  put(b, off::StCtimeNsec, st.ctimeNsec);
  for (std::size_t i = 0; i < 3; ++i) put(b, off::StReserved + 8 * i, st.reserved[i]);
  return out;
}

}  // namespace cache
