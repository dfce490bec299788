#include "app/zylrpc/records.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pkg/util/zlog/log.h"
#include "pkg/util/zpath/zpath.h"
#include "pkg/util/zylfltr/filter.h"

namespace zylrpc {

// ---- records ---------------------------------------------------------------

StatT StatT::From(const struct stat& st) {
  StatT s;
  s.Dev = st.st_dev;
  s.Ino = st.st_ino;
  s.Nlink = st.st_nlink;
  s.Mode = st.st_mode;
  s.Uid = st.st_uid;
  s.Gid = st.st_gid;
  s.Rdev = st.st_rdev;
  s.Size = st.st_size;
  s.Blksize = st.st_blksize;
  s.Blocks = st.st_blocks;
  s.Atim = {st.st_atim.tv_sec, st.st_atim.tv_nsec};
  s.Mtim = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  s.Ctim = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  return s;
}

namespace mode {

std::uint32_t FromStat(std::uint32_t m) {
  std::uint32_t w = m & Perm;
  switch (m & S_IFMT) {
    case S_IFBLK: w |= Device; break;
    case S_IFCHR: w |= Device | CharDevice; break;
    case S_IFDIR: w |= Dir; break;
    case S_IFIFO: w |= NamedPipe; break;
    case S_IFLNK: w |= Symlink; break;
    case S_IFSOCK: w |= Socket; break;
    default: break;
  }
  if (m & S_ISUID) w |= Setuid;
  if (m & S_ISGID) w |= Setgid;
  if (m & S_ISVTX) w |= Sticky;
  return w;
}

std::uint32_t ToStat(std::uint32_t w) {
  std::uint32_t m = w & Perm;
  if (w & Dir) m |= S_IFDIR;
  else if (w & Symlink) m |= S_IFLNK;
  else if (w & NamedPipe) m |= S_IFIFO;
  else if (w & Socket) m |= S_IFSOCK;
  else if (w & Device) m |= (w & CharDevice) ? S_IFCHR : S_IFBLK;
  else m |= S_IFREG;
  if (w & Setuid) m |= S_ISUID;
  if (w & Setgid) m |= S_ISGID;
  if (w & Sticky) m |= S_ISVTX;
  return m;
}

}  // namespace mode

namespace {
template <class T>
T LoadLE(const unsigned char* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}
template <class T>
void StoreLE(unsigned char* p, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}
}  // namespace

ZylHeader ZylHeader::Decode(const unsigned char* p) {
  ZylHeader h;
  h.AutomountPath = static_cast<std::int32_t>(LoadLE<std::uint32_t>(p + 0));
  h.BackupLevel = static_cast<std::int32_t>(LoadLE<std::uint32_t>(p + 4));
  h.Modified = static_cast<std::int32_t>(LoadLE<std::uint32_t>(p + 8));
  h.ResetLog = static_cast<std::int32_t>(LoadLE<std::uint32_t>(p + 12));
  h.Origin = LoadLE<std::uint32_t>(p + 16);
  h.CurrentLocation = LoadLE<std::uint32_t>(p + 20);
  h.SyncTime = LoadLE<std::uint64_t>(p + 24);
  h.RemoteSync = static_cast<std::int32_t>(LoadLE<std::uint32_t>(p + 32));
  return h;
}

void ZylHeader::Encode(unsigned char* p) const {
  StoreLE(p + 0, AutomountPath);
  StoreLE(p + 4, BackupLevel);
  StoreLE(p + 8, Modified);
  StoreLE(p + 12, ResetLog);
  StoreLE(p + 16, Origin);
  StoreLE(p + 20, CurrentLocation);
  StoreLE(p + 24, SyncTime);
  StoreLE(p + 32, RemoteSync);
  StoreLE(p + 36, std::uint32_t{0});
}

// ---- package state ---------------------------------------------------------

std::atomic<int> Max_ch_cap{10};
std::atomic<bool> OnpremIdle{true};

namespace {
std::atomic<bool> global{false};
const bool debug_link = [] {
  const char* v = std::getenv("ZYLVANTA_LOG_LINK");
  return v && *v;
}();
const bool debug_mode = [] {
  const char* v = std::getenv("ZYLVANTA_LOG_MODE");
  return v && *v;
}();

std::mutex filterMu;
std::shared_ptr<zylfltr::FilterList> filter;

std::mutex gmu;  // the serving identity and its supplementary groups
std::shared_ptr<const Identity> testIdentity;
std::shared_ptr<const Identity> servingCache;
std::uint64_t identityGeneration = 0;  // bumped when a stand-in is set or taken away

// Read once per user id (and again while reading failed): the user
// database lookup costs more than the rest of an entry's description, and
// reading the groups two more system calls per small call. A process that
// changes its user (a forked child that drops to another) reads them anew.
// Shared, not copied: every small call describes entries, on many threads
// at once, and a copy of the groups under the lock made them queue for it.
std::shared_ptr<const Identity> ServingIdentity() {
  const std::uint32_t uid = ::getuid();
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(gmu);
    if (testIdentity) return testIdentity;
    if (servingCache && servingCache->uid == uid) return servingCache;
    generation = identityGeneration;
  }
  auto id = std::make_shared<Identity>();
  id->uid = uid;
  passwd pw{}, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(id->uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) {
    id->known = false;
    return id;
  }
  id->gid = static_cast<std::uint32_t>(pw.pw_gid);
  int n = ::getgroups(0, nullptr);
  if (n < 0) return id;
  if (n > 0) {
    std::vector<gid_t> g(static_cast<size_t>(n));
    n = ::getgroups(n, g.data());
    if (n < 0) return id;  // the list grew meanwhile: read again next time
    for (int i = 0; i < n; ++i) id->groups.push_back(g[static_cast<size_t>(i)]);
  }
  std::lock_guard lk(gmu);
  // A stand-in set meanwhile wins; a reading that began before a stand-in
  // came or went is not kept (the next one reads anew).
  if (testIdentity) return testIdentity;
  if (generation == identityGeneration) servingCache = id;
  return id;
}
}  // namespace

bool Global() { return global.load(); }
bool DebugLink() { return debug_link; }
bool DebugMode() { return debug_mode; }

void SetMaxChannel(int n) {
  if (n >= 1 && n <= 4096) {
    Max_ch_cap = n;
    zlog::Printf("Max Channel: {}", n);
  } else {
    zlog::Printf("Invalid value for Max Channel: {}", n);
  }
}

void SetGlobal(bool g) { global = g; }

zerr::Error AddExcludeFilter(const std::string& path) {
  if (path.empty()) return {};
  auto f = std::make_shared<zylfltr::FilterList>();
  {
    std::lock_guard lk(filterMu);
    filter = f;
  }
  // The list is filled before other tasks look at it: the client loads the
  // filter when it is made, before it serves.
  if (auto err = f->AddFile(path)) {
    zlog::Printf("Exclude Filter: {}", err.text());
    return err;
  }
  return {};
}

std::shared_ptr<zylfltr::FilterList> Filter() {
  std::lock_guard lk(filterMu);
  return filter;
}

void SetFilterForTest(std::shared_ptr<zylfltr::FilterList> f) {
  std::lock_guard lk(filterMu);
  filter = std::move(f);
}

void SetIdentityForTest(std::optional<Identity> id) {
  std::lock_guard lk(gmu);
  testIdentity = id ? std::make_shared<const Identity>(std::move(*id)) : nullptr;
  servingCache.reset();
  ++identityGeneration;
}

// ---- helpers ---------------------------------------------------------------

std::string CleanPath(std::string_view path) { return zpath::Clean(path); }

std::string JoinPath(std::string_view dir, std::string_view name) { return zpath::Join({dir, name}); }

namespace {

bool YearInRange(const zjson::Time& t) {
  // 0000-01-01T00:00:00Z .. 9999-12-31T23:59:59Z in local seconds.
  std::int64_t local = t.sec + t.offset;
  return local >= -62167219200LL && local <= 253402300799LL;
}

const char* kYearError = "Time.MarshalJSON: year outside of range [0,9999]";

zjson::Time ModTime(const struct stat& st) { return zjson::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local(); }

// Member names never need escaping, so they are written as they stand.
void Key(std::string& out, std::string_view k) { out.append(k); }

template <class I>
void Num(std::string& out, std::string_view key, I v) {
  out.append(key);
  zjson::AppendInt(out, v);
}

void AppendTimespec(std::string& out, std::string_view key, const Timespec& t) {
  Num(out, key, t.Sec);
  Num(out, ",\"Nsec\":", t.Nsec);
  out.push_back('}');
}

// The members of StatT in the order of its table.
void AppendStat(std::string& out, const StatT& s) {
  Num(out, "{\"Dev\":", s.Dev);
  Num(out, ",\"Ino\":", s.Ino);
  Num(out, ",\"Nlink\":", s.Nlink);
  Num(out, ",\"Mode\":", s.Mode);
  Num(out, ",\"Uid\":", s.Uid);
  Num(out, ",\"Gid\":", s.Gid);
  Num(out, ",\"X__pad0\":", s.X__pad0);
  Num(out, ",\"Rdev\":", s.Rdev);
  Num(out, ",\"Size\":", s.Size);
  Num(out, ",\"Blksize\":", s.Blksize);
  Num(out, ",\"Blocks\":", s.Blocks);
  AppendTimespec(out, ",\"Atim\":{\"Sec\":", s.Atim);
  AppendTimespec(out, ",\"Mtim\":{\"Sec\":", s.Mtim);
  AppendTimespec(out, ",\"Ctim\":{\"Sec\":", s.Ctim);
  Num(out, ",\"X__unused\":[", s.X__unused[0]);
  Num(out, ",", s.X__unused[1]);
  Num(out, ",", s.X__unused[2]);
  out.append("]}");
}

}  // namespace

EntryDescriber::EntryDescriber(const std::string& passthrough)
    : passthrough_(passthrough), filter_(Filter()), id_(ServingIdentity()) {}

EntryDescriber::~EntryDescriber() = default;

// 0 owner, 1 group, 2 other.
int EntryDescriber::PermissionClass(const std::string& name, const struct stat& st) const {
  if (filter_) {
    if (filter_->ZylFilter(passthrough_ + name)) {
      zlog::Printf("Block file/dir: {}", JoinPath(passthrough_, name));
      return 0;  // treated as an entry of the serving user
    }
  }
  if (!id_->known) {
    zlog::Print("Failed to get current user\n");
    return 0;
  }
  if (id_->uid == st.st_uid) return 0;
  if (id_->gid == st.st_gid) return 1;
  for (auto g : id_->groups) {
    if (DebugMode()) zlog::Printf("GROUP EFFECTIVE {} {}\n", JoinPath(passthrough_, name), g);
    if (g == st.st_gid) return 1;
  }
  return 2;
}

StatT EntryDescriber::Remapped(const std::string& name, const struct stat& st) const {
  int cls = PermissionClass(name, st);
  StatT s = StatT::From(st);
  if (cls != 0) {
    std::uint32_t old = s.Mode;
    std::uint32_t owner = cls == 1 ? (old & 0070) << 3 : (old & 0007) << 6;
    s.Mode = (old & ~0700u) | owner;
    if (DebugMode())
      zlog::Printf("{} {} {} {} {}\n", cls == 1 ? "GROUP" : "OTHER", JoinPath(passthrough_, name), old, owner,
                   old & 077);
  }
  return s;
}

FileInfo EntryDescriber::Describe(const std::string& name, const struct stat& st) const {
  FileInfo fi;
  fi.Stat = Remapped(name, st);
  fi.Name = name;
  fi.Size = st.st_size;
  fi.Mode = mode::FromStat(st.st_mode);
  fi.ModTime = ModTime(st);
  fi.IsDir = S_ISDIR(st.st_mode);
  return fi;
}

std::string EntryDescriber::LinkTarget(const std::string& name) const {
  std::string p = JoinPath(passthrough_, name);
  std::string target;
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  if (n >= 0) target.assign(buf, static_cast<size_t>(n));
  if (DebugLink()) zlog::Printf("Readlink: {} to {} \n", p, target);
  return target;
}

bool EntryDescriber::AppendFileInfoOf(std::string& out, const std::string& name, const struct stat& st,
                                      zjson::Mode m) const {
  zjson::Time t = ModTime(st);
  StatT s = Remapped(name, st);
  if (!YearInRange(t)) return false;
  Key(out, "{\"Name\":");
  zjson::AppendString(out, name, m);
  Num(out, ",\"Size\":", static_cast<std::int64_t>(st.st_size));
  Num(out, ",\"Mode\":", mode::FromStat(st.st_mode));
  Key(out, ",\"ModTime\":");
  zjson::AppendTime(out, t);
  Key(out, S_ISDIR(st.st_mode) ? ",\"IsDir\":true,\"Stat\":" : ",\"IsDir\":false,\"Stat\":");
  AppendStat(out, s);
  out.push_back('}');
  return true;
}

bool EntryDescriber::AppendFileInfo(std::string& out, const std::string& name, const struct stat& st,
                                    zjson::Mode m) const {
  return AppendFileInfoOf(out, name, st, m);
}

bool EntryDescriber::AppendFileInfoWithLink(std::string& out, const std::string& name, const struct stat& st,
                                            zjson::Mode m) const {
  size_t mark = out.size();
  Key(out, "{\"Fileinfo\":");
  bool ok = AppendFileInfoOf(out, name, st, m);
  std::string target;
  if (mode::FromStat(st.st_mode) & mode::Symlink) target = LinkTarget(name);
  if (!ok) {
    out.resize(mark);
    return false;
  }
  Key(out, ",\"TargetLink\":");
  zjson::AppendString(out, target, m);
  out.push_back('}');
  return true;
}

bool EntryDescriber::AppendMetaInfo(std::string& out, std::string_view recordName, const ZylHeader& h,
                                    const std::string& name, const struct stat& st, zjson::Mode m) const {
  size_t mark = out.size();
  Key(out, "{\"Name\":");
  zjson::AppendString(out, recordName, m);
  Num(out, ",\"Zyl\":{\"AutomountPath\":", h.AutomountPath);
  Num(out, ",\"BackupLevel\":", h.BackupLevel);
  Num(out, ",\"Modified\":", h.Modified);
  Num(out, ",\"ResetLog\":", h.ResetLog);
  Num(out, ",\"Origin\":", h.Origin);
  Num(out, ",\"CurrentLocation\":", h.CurrentLocation);
  Num(out, ",\"SyncTime\":", h.SyncTime);
  Num(out, ",\"RemoteSync\":", h.RemoteSync);
  Key(out, "},\"Fileinfo\":");
  if (!AppendFileInfoOf(out, name, st, m)) {
    out.resize(mark);
    return false;
  }
  out.push_back('}');
  return true;
}

FileInfo OStoZylFileInfo(const std::string& name, const struct stat& st, const std::string& passthrough) {
  return EntryDescriber(passthrough).Describe(name, st);
}

zerr::Result<std::string> EncodeFileInfo(const std::vector<Entry>& entries, const std::string& passthrough) {
  EntryDescriber d(passthrough);
  std::string out = "[";
  for (const auto& e : entries) {
    if (out.size() > 1) out.push_back(',');
    if (!d.AppendFileInfo(out, e.name, e.st, zjson::Mode::Plain)) {
      zlog::Printf("{}\n", kYearError);
      return zerr::Fail(zerr::Error::Msg(kYearError));
    }
  }
  out += "]\n";
  return out;
}

std::vector<FileInfoWithLink> MakeFileInfoWithLink(const std::vector<Entry>& entries, const std::string& passthrough) {
  EntryDescriber d(passthrough);
  std::vector<FileInfoWithLink> list;
  list.reserve(entries.size());
  for (const auto& e : entries) {
    FileInfoWithLink f;
    f.Fileinfo = d.Describe(e.name, e.st);
    if (f.Fileinfo.Mode & mode::Symlink) f.TargetLink = d.LinkTarget(e.name);
    list.push_back(std::move(f));
  }
  return list;
}

zerr::Result<std::string> EncodeFileInfoWithLink(const std::vector<Entry>& entries, const std::string& passthrough) {
  EntryDescriber d(passthrough);
  std::string out = "[";
  bool ok = true;
  for (const auto& e : entries) {
    if (out.size() > 1) out.push_back(',');
    // Every link target is read, as it is for a list that encodes.
    if (!d.AppendFileInfoWithLink(out, e.name, e.st, zjson::Mode::Standard)) ok = false;
  }
  if (!ok) {
    zlog::Printf("ERROR: {}\n", kYearError);
    return zerr::Fail(zerr::Error::Msg(kYearError));
  }
  out.push_back(']');
  return out;
}

}  // namespace zylrpc
