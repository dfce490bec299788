// Attribute and namespace methods: codes, messages and effects.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>

#include "app/zylrpc/fileops.h"
#include "pkg/util/zlog/log.h"
#include "tests/support/peers.h"
#include "tests/zylrpc_fileops/helpers.h"
#include "tests/zylrpc_fileops/mounts.h"

using namespace fopstest;
using zylrpc::Incoming;
using zylrpc::Outgoing;
namespace impl = zylrpc::impl;

namespace {

using Method = std::function<zerr::Error(const Incoming&, Outgoing&)>;

struct Case {
  std::string name;
  Method method;
  std::string path;   // relative to the test dir ("" for an absolute one in abs)
  std::string data0;  // JSON argument
  std::int64_t code;
  std::string message;                        // exact, with "@" standing for the test dir
  std::function<void(const TempDir&)> check;  // effect on the tree
};

std::string Expand(std::string s, const TempDir& t) {
  for (size_t i; (i = s.find('@')) != std::string::npos;) s.replace(i, 1, t.path());
  return s;
}

Method M(zerr::Error (*fn)(const Incoming&, Outgoing&)) { return fn; }
Method M(zerr::Error (*fn)(const Incoming&, Outgoing&, bool)) {
  return [fn](const Incoming& in, Outgoing& out) { return fn(in, out, true); };
}

// The tree each case starts from: f (5 bytes), d/ with d/x, empty/, link -> f.
void Populate(const TempDir& t) {
  WriteFile(t / "f", "hello");
  fs::create_directories(t / "d");
  WriteFile(t / "d/x", "x");
  fs::create_directories(t / "empty");
  fs::create_symlink("f", t / "link");
}

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(Attributes, CodesMessagesAndEffects) {
  ::umask(022);
  const auto exists = [](std::string rel) { return [rel](const TempDir& t) { EXPECT_TRUE(fs::exists(fs::symlink_status(t / rel))) << rel; }; };
  const auto gone = [](std::string rel) { return [rel](const TempDir& t) { EXPECT_FALSE(fs::exists(fs::symlink_status(t / rel))) << rel; }; };
  const auto all = [](std::vector<std::function<void(const TempDir&)>> fs) {
    return [fs](const TempDir& t) { for (auto& f : fs) f(t); };
  };
  const Case cases[] = {
      // SetAttrib: the mode word (permission bits, bit 23 set-user-ID).
      {"SetAttrib", M(impl::SetAttrib), "f", std::to_string(0640u | (1u << 23)), 0, "@/f",
       [](const TempDir& t) { EXPECT_EQ(ModeOf(t / "f"), 04640u); }},
      {"SetAttrib missing", M(impl::SetAttrib), "nope", "420", 22,
       "ERROR: rpc SetAttrib failed OnPrem Client : chmod @/nope: no such file or directory", nullptr},
      {"SetAttrib bad JSON", M(impl::SetAttrib), "f", "\"x\"", 5, "", [](const TempDir& t) { EXPECT_EQ(ModeOf(t / "f"), 0644u); }},
      // Rename.
      {"Rename missing source", M(impl::Rename), "nope", "\"@/other\"", 0, "@/nope", gone("other")},
      {"Rename onto a tree", M(impl::Rename), "f", "\"@/d\"", 0, "@/f",
       [](const TempDir& t) { EXPECT_EQ(ReadFile(t / "d"), "hello"); }},
      {"Rename into missing dirs", M(impl::Rename), "f", "\"@/new/deep/g\"", 0, "@/f",
       [](const TempDir& t) { EXPECT_EQ(ReadFile(t / "new/deep/g"), "hello"); }},
      {"Rename onto itself", M(impl::Rename), "d", "\"@/./d/\"", 22, "", exists("d/x")},
      {"Rename into its own subtree", M(impl::Rename), "d", "\"@/d/x/y\"", 22, "", all({exists("d/x"), gone("d/x/y")})},
      {"Rename onto a dir holding it", M(impl::Rename), "d/x", "\"@\"", 22, "", exists("d/x")},
      {"Rename onto itself through a link", M(impl::Rename), "d/x", "\"@/dl/x\"", 22, "", exists("d/x")},
      {"Rename bad JSON", M(impl::Rename), "f", "[1]", 5, "", exists("f")},
      // Unlink.
      {"Unlink missing", M(impl::Unlink), "nope", "", 0, "@/nope", nullptr},
      {"Unlink non-empty dir", M(impl::Unlink), "d", "", 5, "ERROR: failed to unlink: @/d Error: directory not empty", exists("d/x")},
      {"Unlink empty dir", M(impl::Unlink), "empty", "", 0, "@/empty", gone("empty")},
      {"Unlink link", M(impl::Unlink), "link", "", 0, "@/link", all({gone("link"), exists("f")})},
      // Ftruncate.
      {"Ftruncate", M(impl::Ftruncate), "f", "2\n", 0, "@/f", [](const TempDir& t) { EXPECT_EQ(ReadFile(t / "f"), "he"); }},
      {"Ftruncate missing", M(impl::Ftruncate), "nope", "2", 2, "ERROR: Ftruncate Error @/nope : truncate @/nope: no such file or directory", gone("nope")},
      {"Ftruncate dir", M(impl::Ftruncate), "d", "2", 22, "ERROR: Ftruncate Error @/d : truncate @/d: is a directory", nullptr},
      {"Ftruncate bad JSON", M(impl::Ftruncate), "f", "-1", 5, "", [](const TempDir& t) { EXPECT_EQ(ReadFile(t / "f"), "hello"); }},
      // Fchmod: raw mode bits; outcome not examined.
      {"Fchmod", M(impl::Fchmod), "f", "384", 0, "@/f", [](const TempDir& t) { EXPECT_EQ(ModeOf(t / "f"), 0600u); }},
      {"Fchmod missing", M(impl::Fchmod), "nope", "420", 0, "@/nope", nullptr},
      {"Fchmod bad JSON", M(impl::Fchmod), "f", "", 5, "", [](const TempDir& t) { EXPECT_EQ(ModeOf(t / "f"), 0644u); }},
      // Utimes.
      {"Utimes", M(impl::Utimes), "f", R"([{"Sec":1000,"Usec":250},{"Sec":2000000,"Usec":999999}])", 0, "@/f",
       [](const TempDir& t) {
         struct stat st {};
         ::stat((t / "f").c_str(), &st);
         EXPECT_EQ(st.st_atim.tv_sec, 1000);
         EXPECT_EQ(st.st_atim.tv_nsec, 250000);
         EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
         EXPECT_EQ(st.st_mtim.tv_nsec, 999999000);
       }},
      {"Utimes one record", M(impl::Utimes), "f", R"([{"Sec":1,"Usec":0}])", 5, "ERROR: Utimes Error @/f : invalid argument", nullptr},
      {"Utimes at the ends of the range", M(impl::Utimes), "f",
       R"([{"Sec":9223372036854775807,"Usec":2000000},{"Sec":-9223372036854775808,"Usec":-1}])", 0, "@/f", nullptr},
      {"Utimes missing", M(impl::Utimes), "nope", R"([{"Sec":1,"Usec":0},{"Sec":1,"Usec":0}])", 0, "@/nope", nullptr},
      // Mkdir.
      {"Mkdir", M(impl::Mkdir), "nd", R"([{"Fileinfo":{"Name":"nd","Mode":2147484141}}])", 0, "@/nd",
       [](const TempDir& t) { EXPECT_EQ(ModeOf(t / "nd"), 0755u); }},
      {"Mkdir over a file", M(impl::Mkdir), "f", R"([{"Fileinfo":{"Mode":2147484141}}])", 0, "@/f",
       [](const TempDir& t) { EXPECT_EQ(ReadFile(t / "f"), "hello"); }},
      {"Mkdir parent missing", M(impl::Mkdir), "a/b", R"([{"Fileinfo":{"Mode":2147484141}}])", 22,
       "ERROR: mkdir failed  @/a/b, error : mkdir @/a/b: no such file or directory", gone("a")},
      {"Mkdir without a mode", M(impl::Mkdir), "nd", "[]", 22, "", gone("nd")},
      {"Mkdir bad JSON", M(impl::Mkdir), "nd", "{", 5, "", gone("nd")},
      // Logpath: nothing but a log line.
      {"Logpath", M(impl::Logpath), "f", "", 0, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    Populate(t);
    fs::create_directory_symlink(t / "d", t / "dl");
    Outgoing out;
    auto err = c.method(Req(t / c.path, Expand(c.data0, t)), out);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(out.Error, c.code) << out.Message;
    if (!c.message.empty() || c.code == 0) EXPECT_EQ(out.Message, Expand(c.message, t));
    else EXPECT_FALSE(out.Message.empty());
    if (c.check) c.check(t);
  }
}

TEST(Attributes, GetAttribAndReadlink) {
  TempDir t;
  Populate(t);
  fs::create_directory(t / "elsewhere");
  // The working directory holds another "link", so a target read relative
  // to it would be wrong.
  fs::create_symlink("wrong", t / "elsewhere/link");
  fs::current_path(t / "elsewhere");

  Outgoing out;
  ASSERT_FALSE(impl::GetAttrib(Req(t / "link"), out, false));
  EXPECT_EQ(out.Error, 0);
  EXPECT_EQ(out.Message, t / "link");
  std::vector<zylrpc::FileInfoWithLink> v;
  ASSERT_FALSE(zjson::Unmarshal(out.Data.str(), v));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Fileinfo.Name, "link");
  EXPECT_EQ(v[0].TargetLink, "f");

  out = {};
  ASSERT_FALSE(impl::GetAttrib(Req(t / "nope"), out, false));
  EXPECT_EQ(out.Error, 22);
  EXPECT_EQ(out.Message, "ERROR: rpc GetAttrib failed OnPrem Client : lstat " + t / "nope" + ": no such file or directory");
  EXPECT_TRUE(out.Data.empty());

  out = {};
  ASSERT_FALSE(impl::Readlink(Req(t / "f"), out, false));
  EXPECT_EQ(out.Error, 0);
  EXPECT_EQ(out.Message, "");
  std::vector<zylrpc::FileInfo> fi;
  ASSERT_FALSE(zjson::Unmarshal(out.Data.str(), fi));
  ASSERT_EQ(fi.size(), 1u);
  EXPECT_EQ(fi[0].Name, "f");
  EXPECT_EQ(fi[0].Size, 5);
  EXPECT_EQ(out.Data.str().back(), '\n');

  out = {};
  ASSERT_FALSE(impl::Readlink(Req(t / "link"), out, false));
  EXPECT_EQ(out.Message, "f");

  out = {};
  ASSERT_FALSE(impl::Readlink(Req(t / "nope"), out, false));
  EXPECT_EQ(out.Error, 22);
  EXPECT_EQ(out.Message.rfind("ERROR: rpc Readlink failed OnPrem Client : lstat ", 0), 0u);
}

TEST(Attributes, FirstOnpremGetAttribCreatesTheConnectionMarker) {
  TempDir t;
  fs::current_path(t.path());
  ::setenv("ZYLVANTA_PROJECT", "proj7", 1);
  Outgoing out;
  ASSERT_FALSE(impl::GetAttrib(Req(t / "missing"), out, true));
  EXPECT_EQ(out.Error, 22);
  EXPECT_TRUE(fs::exists(t / "zylvanta_connection.log.proj7"));
  // Only the first call tries.
  fs::remove(t / "zylvanta_connection.log.proj7");
  ASSERT_FALSE(impl::GetAttrib(Req(t / "missing"), out, true));
  EXPECT_FALSE(fs::exists(t / "zylvanta_connection.log.proj7"));
}

TEST(Attributes, LogpathWritesReadpath) {
  std::vector<std::string> lines;
  zlog::Capture cap([&](std::string_view l) { lines.emplace_back(l); });
  Outgoing out;
  ASSERT_FALSE(impl::Logpath(Req("/some/file"), out));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Readpath: /some/file\n"), std::string::npos);
  EXPECT_EQ(out.Message, "");
}

TEST(AttributesWire, CallsThroughTheRelay) {
  TempDir t;
  Populate(t);
  testsupport::PeerPair pair(ServiceRegistry(true), ServiceRegistry(false));

  Outgoing out;
  ASSERT_FALSE(pair.cloud->ep->Call("OnpremRpc.Rename", Req(t / "f", "\"" + t / "g" + "\"\n"), out));
  EXPECT_EQ(out.Error, 0);
  EXPECT_EQ(ReadFile(t / "g"), "hello");

  out = {};
  ASSERT_FALSE(pair.cloud->ep->Call("OnpremRpc.Rename", Req(t / "d", "\"" + t / "d/inner" + "\"\n"), out));
  EXPECT_EQ(out.Error, 22);
  EXPECT_TRUE(fs::exists(t / "d/x"));

  out = {};
  ASSERT_FALSE(pair.onprem->ep->Call("OffpremRpc.GetAttrib", Req(t / "g"), out));
  EXPECT_EQ(out.Error, 0);
  EXPECT_EQ(out.Message, t / "g");
}

namespace {

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

Outgoing RenameTo(const std::string& src, const std::string& dst) {
  Outgoing out;
  EXPECT_FALSE(impl::Rename(Req(src, zjson::Marshal(dst)), out));
  return out;
}

}  // namespace

// The target gives way to the source whatever either is; what stays beside
// them is nothing.
TEST(Attributes, RenameReplacesEachKindOfTarget) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;  // makes s and t
    std::function<void(const TempDir&)> check;
  };
  auto file = [](const std::string& p, const std::string& c) { WriteFile(p, c); };
  const Case cases[] = {
      {"file over file", [&](const TempDir& t) { file(t / "s", "new"); file(t / "t", "old"); },
       [](const TempDir& t) { EXPECT_EQ(ReadFile(t / "t"), "new"); }},
      {"file over a directory tree",
       [&](const TempDir& t) {
         file(t / "s", "new");
         fs::create_directories(t / "t/a/b");
         file(t / "t/a/b/c", "old");
       },
       [](const TempDir& t) { EXPECT_EQ(ReadFile(t / "t"), "new"); }},
      {"directory over a file",
       [&](const TempDir& t) {
         fs::create_directories(t / "s");
         file(t / "s/in", "new");
         file(t / "t", "old");
       },
       [](const TempDir& t) { EXPECT_EQ(ReadFile(t / "t/in"), "new"); }},
      {"directory over a directory tree",
       [&](const TempDir& t) {
         fs::create_directories(t / "s");
         file(t / "s/in", "new");
         fs::create_directories(t / "t/deep");
         file(t / "t/deep/old", "old");
       },
       [](const TempDir& t) {
         EXPECT_EQ(ReadFile(t / "t/in"), "new");
         EXPECT_FALSE(fs::exists(t / "t/deep"));
       }},
      {"link over a directory",
       [&](const TempDir& t) {
         fs::create_symlink("somewhere", t / "s");
         fs::create_directories(t / "t");
       },
       [](const TempDir& t) { EXPECT_EQ(fs::read_symlink(t / "t"), "somewhere"); }},
      {"two links to one file",
       [&](const TempDir& t) {
         file(t / "t", "both");
         ASSERT_EQ(::link((t / "t").c_str(), (t / "s").c_str()), 0);
       },
       [](const TempDir& t) {
         EXPECT_EQ(ReadFile(t / "t"), "both");
         struct stat st {};
         ::lstat((t / "t").c_str(), &st);
         EXPECT_EQ(st.st_nlink, 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    c.make(t);
    auto out = RenameTo(t / "s", t / "t");
    EXPECT_EQ(out.Error, 0) << out.Message;
    EXPECT_EQ(out.Message, t / "s");
    c.check(t);
    EXPECT_EQ(NamesIn(t.path()), std::vector<std::string>{"t"});
  }
}

// A rename that the system refuses leaves the target as it was: across two
// file systems (EXDEV), on a read-only mount (EROFS), and for a source that
// may not be moved (EPERM).
TEST(Attributes, RefusedRenameKeepsTheTarget) {
  MountDir m;
  ASSERT_FALSE(m.root().empty());
  if (auto why = m.Tmpfs("a"); !why.empty()) GTEST_SKIP() << why;
  if (auto why = m.Tmpfs("b"); !why.empty()) GTEST_SKIP() << why;
  fs::create_directories(m / "a/ro");
  if (auto why = m.Bind(m / "a/ro", "ro", true); !why.empty()) GTEST_SKIP() << why;
  const std::string old(100000, 'o');
  struct Case {
    const char* name;
    std::string src, dst;
    std::function<std::string()> make;  // "" or why the case cannot be made here
    std::string error;
  };
  std::vector<Case> cases = {
      {"file across file systems", m / "a/s", m / "b/t",
       [&] {
         WriteFile(m / "a/s", "new");
         WriteFile(m / "b/t", old);
         return std::string();
       },
       "invalid cross-device link"},
      {"directory over a tree across file systems", m / "a/sd", m / "b/td",
       [&] {
         fs::create_directories(m / "a/sd");
         fs::create_directories(m / "b/td/x");
         WriteFile(m / "b/td/x/f", old);
         return std::string();
       },
       "invalid cross-device link"},
      {"read-only mount", m / "ro/s", m / "ro/t",
       [&] {
         WriteFile(m / "a/ro/s", "new");
         WriteFile(m / "a/ro/t", old);
         return std::string();
       },
       "read-only file system"},
  };
  // The immutable flag needs a file system that keeps it (not tmpfs).
  TempDir onDisk;
  std::unique_ptr<Immutable> fixed;
  cases.push_back({"source that may not move", onDisk / "s", onDisk / "t",
                   [&] {
                     WriteFile(onDisk / "s", "new");
                     WriteFile(onDisk / "t", old);
                     fixed = std::make_unique<Immutable>(onDisk / "s");
                     return fixed->why;
                   },
                   "operation not permitted"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (auto why = c.make(); !why.empty()) {
      std::cout << c.name << ": left out, " << why << "\n";
      continue;
    }
    const std::string check = fs::is_directory(c.dst) ? c.dst + "/x/f" : c.dst;
    struct stat before {};
    ASSERT_EQ(::lstat(c.dst.c_str(), &before), 0);
    auto out = RenameTo(c.src, c.dst);
    EXPECT_EQ(out.Error, 5);
    EXPECT_EQ(out.Message,
              "ERROR: rpc Rename failed OnPrem Client " + c.src + " " + c.dst + "rename " + c.src + " " + c.dst + ": " +
                  c.error);
    EXPECT_TRUE(ReadFile(check) == old) << check;
    struct stat after {};
    ASSERT_EQ(::lstat(c.dst.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.src)));
  }
  EXPECT_EQ(NamesIn(m / "b"), (std::vector<std::string>{"t", "td"}));
}

// One entry reached through two names (its directory bound at a second
// place) is no pair of hard links: the rename is refused and the file stays,
// whether or not the file has a further link elsewhere.
TEST(Attributes, RenameOfOneEntryUnderTwoNamesKeepsIt) {
  MountDir m;
  ASSERT_FALSE(m.root().empty());
  fs::create_directories(m / "d");
  if (auto why = m.Bind(m / "d", "b", false); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    bool otherLink;
  };
  const Case cases[] = {{"only name", false}, {"one of two links", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(m / "d/f", "kept");
    if (c.otherLink) {
      ASSERT_EQ(::link((m / "d/f").c_str(), (m / "other").c_str()), 0);
    }
    auto out = RenameTo(m / "d/f", m / "b/f");
    EXPECT_EQ(out.Error, 22) << out.Message;
    EXPECT_EQ(ReadFile(m / "d/f"), "kept");
    EXPECT_EQ(NamesIn(m / "d"), std::vector<std::string>{"f"});
    fs::remove(m / "d/f");
    fs::remove(m / "other");
  }
}
