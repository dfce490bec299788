// Records and package state of the file service.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/zerr/error.h"
#include "pkg/util/zjson/json.h"

namespace zylfltr {
class FilterList;
}

namespace zylrpc {

// The arguments of every file-service method.
struct Incoming {
  std::string From;
  std::string Message;
  std::string Passthrough;
  // Absent is written as two empty slots, [null,null].
  std::optional<std::array<zjson::Bytes, 2>> Data;
  std::int64_t Next = 0;

  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("from", &Incoming::From), zjson::F("message", &Incoming::Message),
                           zjson::F("passthrough", &Incoming::Passthrough), zjson::F("data", &Incoming::Data, zjson::NullAsZero),
                           zjson::F("next", &Incoming::Next));
  }
};

// The reply of every file-service method and every part of a stream.
struct Outgoing {
  zjson::Time Time;
  std::string From;
  std::string Message;
  zjson::Bytes Data;  // "bytes"
  std::int64_t Error = 0;
  std::int64_t Next = 0;

  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("time", &Outgoing::Time), zjson::F("from", &Outgoing::From),
                           zjson::F("message", &Outgoing::Message), zjson::F("bytes", &Outgoing::Data),
                           zjson::F("error", &Outgoing::Error), zjson::F("next", &Outgoing::Next));
  }
};

struct Timespec {
  std::int64_t Sec = 0;
  std::int64_t Nsec = 0;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Sec", &Timespec::Sec), zjson::F("Nsec", &Timespec::Nsec));
  }
  friend bool operator==(const Timespec&, const Timespec&) = default;
};

// One of Utimes' two times (access, modification) as the client sends them.
struct Timeval {
  std::int64_t Sec = 0;
  std::int64_t Usec = 0;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Sec", &Timeval::Sec), zjson::F("Usec", &Timeval::Usec));
  }
};

// The Linux x86-64 status record as JSON.
struct StatT {
  std::uint64_t Dev = 0;
  std::uint64_t Ino = 0;
  std::uint64_t Nlink = 0;
  std::uint32_t Mode = 0;
  std::uint32_t Uid = 0;
  std::uint32_t Gid = 0;
  std::int32_t X__pad0 = 0;
  std::uint64_t Rdev = 0;
  std::int64_t Size = 0;
  std::int64_t Blksize = 0;
  std::int64_t Blocks = 0;
  Timespec Atim, Mtim, Ctim;
  std::array<std::int64_t, 3> X__unused{};

  static StatT From(const struct stat& st);

  static constexpr auto zjson_fields() {
    return std::make_tuple(
        zjson::F("Dev", &StatT::Dev), zjson::F("Ino", &StatT::Ino), zjson::F("Nlink", &StatT::Nlink),
        zjson::F("Mode", &StatT::Mode), zjson::F("Uid", &StatT::Uid), zjson::F("Gid", &StatT::Gid),
        zjson::F("X__pad0", &StatT::X__pad0), zjson::F("Rdev", &StatT::Rdev), zjson::F("Size", &StatT::Size),
        zjson::F("Blksize", &StatT::Blksize), zjson::F("Blocks", &StatT::Blocks), zjson::F("Atim", &StatT::Atim),
        zjson::F("Mtim", &StatT::Mtim), zjson::F("Ctim", &StatT::Ctim), zjson::F("X__unused", &StatT::X__unused));
  }
};

// File-mode word flags (the permission bits are bits 0..8).
namespace mode {
inline constexpr std::uint32_t Dir = 1u << 31;
inline constexpr std::uint32_t Symlink = 1u << 27;
inline constexpr std::uint32_t Device = 1u << 26;
inline constexpr std::uint32_t NamedPipe = 1u << 25;
inline constexpr std::uint32_t Socket = 1u << 24;
inline constexpr std::uint32_t Setuid = 1u << 23;
inline constexpr std::uint32_t Setgid = 1u << 22;
inline constexpr std::uint32_t CharDevice = 1u << 21;
inline constexpr std::uint32_t Sticky = 1u << 20;
inline constexpr std::uint32_t Irregular = 1u << 19;
inline constexpr std::uint32_t Type = Dir | Symlink | NamedPipe | Socket | Device | CharDevice | Irregular;
inline constexpr std::uint32_t Perm = 0777;
// The file-mode word of a raw stat mode.
std::uint32_t FromStat(std::uint32_t stMode);
// The raw stat mode (type, set-id, sticky and permission bits) of a mode word.
std::uint32_t ToStat(std::uint32_t modeWord);
}  // namespace mode

// The description of one file system entry.
struct FileInfo {
  std::string Name;
  std::int64_t Size = 0;
  std::uint32_t Mode = 0;
  zjson::Time ModTime;
  bool IsDir = false;
  std::optional<StatT> Stat;

  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Name", &FileInfo::Name), zjson::F("Size", &FileInfo::Size),
                           zjson::F("Mode", &FileInfo::Mode), zjson::F("ModTime", &FileInfo::ModTime),
                           zjson::F("IsDir", &FileInfo::IsDir), zjson::F("Stat", &FileInfo::Stat));
  }
};

struct FileInfoWithLink {
  FileInfo Fileinfo;
  std::string TargetLink;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Fileinfo", &FileInfoWithLink::Fileinfo),
                           zjson::F("TargetLink", &FileInfoWithLink::TargetLink));
  }
};

// The 40-byte header of a cache record (".stat" file), little-endian.
struct ZylHeader {
  std::int32_t AutomountPath = 0;
  std::int32_t BackupLevel = 0;
  std::int32_t Modified = 0;
  std::int32_t ResetLog = 0;
  std::uint32_t Origin = 0;
  std::uint32_t CurrentLocation = 0;
  std::uint64_t SyncTime = 0;
  std::int32_t RemoteSync = 0;

  static constexpr std::size_t kSize = 40;
  // Decodes the first 40 bytes (fixed offsets, little-endian).
  static ZylHeader Decode(const unsigned char* p);
  void Encode(unsigned char* p) const;

  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("AutomountPath", &ZylHeader::AutomountPath),
                           zjson::F("BackupLevel", &ZylHeader::BackupLevel),
                           zjson::F("Modified", &ZylHeader::Modified), zjson::F("ResetLog", &ZylHeader::ResetLog),
                           zjson::F("Origin", &ZylHeader::Origin),
                           zjson::F("CurrentLocation", &ZylHeader::CurrentLocation),
                           zjson::F("SyncTime", &ZylHeader::SyncTime), zjson::F("RemoteSync", &ZylHeader::RemoteSync));
  }
};

// One cached entry: its record's name, header and data file description.
struct ZylMetaInfo {
  std::string Name;
  ZylHeader Zyl;
  FileInfo Fileinfo;
  static constexpr auto zjson_fields() {
    return std::make_tuple(zjson::F("Name", &ZylMetaInfo::Name), zjson::F("Zyl", &ZylMetaInfo::Zyl),
                           zjson::F("Fileinfo", &ZylMetaInfo::Fileinfo));
  }
};

// ---- package state ----------------------------------------------------------

// Capacity of the partial-result queue of the transfer methods (1..4096).
extern std::atomic<int> Max_ch_cap;
// MiB sent by one Getfile call: 100 times the starting Max_ch_cap, fixed.
inline constexpr int Max_pkt_cap = 1000;
// The on-prem activity flag: cleared by every on-prem method, set by the idle timer.
extern std::atomic<bool> OnpremIdle;
bool Global();
bool DebugLink();
bool DebugMode();

void SetMaxChannel(int n);
void SetGlobal(bool g);

// Loads the exclude filter from a file (empty path: nothing).
zerr::Error AddExcludeFilter(const std::string& path);
// The installed filter, or null.
std::shared_ptr<zylfltr::FilterList> Filter();
void SetFilterForTest(std::shared_ptr<zylfltr::FilterList> f);

// The user as whom this process serves.
struct Identity {
  bool known = true;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;  // primary group from the user database
  std::vector<std::uint32_t> groups;  // supplementary groups of the process
};
// Tests may stand in another identity (nullopt: the real one again).
void SetIdentityForTest(std::optional<Identity> id);

// ---- helpers ---------------------------------------------------------------

// JSON without escaping of <, > and &, ended by a line feed.
template <class T>
std::string JSONMarshal(const T& v) {
  return zjson::MarshalPlain(v);
}

// The description of an entry (name, lstat result) with the owner permission
// bits remapped for the serving user; passthrough is the directory text the
// caller puts in front of the name.
FileInfo OStoZylFileInfo(const std::string& name, const struct stat& st, const std::string& passthrough);

struct Entry {
  std::string name;
  struct stat st;
};

// Describes the entries of one listing or reply. The serving identity and the
// exclude filter are looked up once, when it is made, rather than for every
// entry; the JSON writers produce the bytes the generic encoder gives for the
// same records, without building them first.
class EntryDescriber {
 public:
  explicit EntryDescriber(const std::string& passthrough);
  ~EntryDescriber();

  // OStoZylFileInfo of one entry.
  FileInfo Describe(const std::string& name, const struct stat& st) const;
  // The link target of an entry whose mode word is a symbolic link, read at
  // passthrough joined with the name ("" when it cannot be read).
  std::string LinkTarget(const std::string& name) const;

  // Appends the JSON of the entry's FileInfo record. False, with nothing
  // appended, when its modification time has no JSON form.
  bool AppendFileInfo(std::string& out, const std::string& name, const struct stat& st, zjson::Mode mode) const;
  // Appends the JSON of the entry's FileInfoWithLink record (the link target
  // read as LinkTarget does). False, with nothing appended, when its
  // modification time has no JSON form (the target is still read).
  bool AppendFileInfoWithLink(std::string& out, const std::string& name, const struct stat& st,
                              zjson::Mode mode) const;
  // Appends the JSON of a ZylMetaInfo record whose Fileinfo describes the entry.
  bool AppendMetaInfo(std::string& out, std::string_view recordName, const ZylHeader& h, const std::string& name,
                      const struct stat& st, zjson::Mode mode) const;

 private:
  // The stat record with the owner bits remapped, and the modification time.
  StatT Remapped(const std::string& name, const struct stat& st) const;
  int PermissionClass(const std::string& name, const struct stat& st) const;
  bool AppendFileInfoOf(std::string& out, const std::string& name, const struct stat& st, zjson::Mode mode) const;

  const std::string passthrough_;
  std::shared_ptr<zylfltr::FilterList> filter_;
  std::shared_ptr<const Identity> id_;  // never null
};

// The JSON array of FileInfo records (JSONMarshal).
zerr::Result<std::string> EncodeFileInfo(const std::vector<Entry>& entries, const std::string& passthrough);
// The JSON array of FileInfoWithLink records (standard encoding).
zerr::Result<std::string> EncodeFileInfoWithLink(const std::vector<Entry>& entries, const std::string& passthrough);
// The FileInfoWithLink records themselves (link targets read).
std::vector<FileInfoWithLink> MakeFileInfoWithLink(const std::vector<Entry>& entries, const std::string& passthrough);

// Joins a directory text and a name as a path ("a" + "b" -> "a/b", cleaned).
std::string JoinPath(std::string_view dir, std::string_view name);
// Lexically cleans a path (redundant separators, "." and ".." removed).
std::string CleanPath(std::string_view path);

}  // namespace zylrpc
