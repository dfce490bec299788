// The export as NFS clients see it, through the whole chain: a libnfs
// walker compares the export with the on-prem tree, names made on-prem
// later are found by LOOKUP, several clients reading one uncached file at
// once cause one transfer, and a restart with a new sync time fetches only
// what changed on-prem.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nfsc/libnfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/zylfs/chain.h"
#include "tests/zylfs/nfsclient.h"

namespace {
using namespace zylfstest;

// What is compared of one entry: its type, and for a regular file its size,
// permissions and modification time; for a directory its permissions; for
// a link its target.
std::string Describe(mode_t mode, std::uint64_t size, std::int64_t mtime, const std::string& target) {
  std::ostringstream o;
  if (S_ISDIR(mode)) {
    o << "dir " << std::oct << (mode & 07777);
  } else if (S_ISLNK(mode)) {
    o << "link -> " << target;
  } else if (S_ISREG(mode)) {
    o << "file " << std::oct << (mode & 07777) << std::dec << " " << size << " bytes, mtime " << mtime;
  } else {
    o << "other " << std::oct << mode;
  }
  return o.str();
}

// Every entry below root on the local side, by path relative to root.
std::map<std::string, std::string> LocalTree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string target = S_ISLNK(st.st_mode) ? fs::read_symlink(it->path()).string() : "";
    out[it->path().string().substr(root.size())] =
        Describe(st.st_mode, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, target);
  }
  return out;
}

// The same through NFS: the attributes that the listings carry, and the
// target of every link.
std::map<std::string, std::string> NfsTree(NfsClient& c, const std::string& root, std::string& err) {
  std::map<std::string, std::string> out;
  std::vector<std::string> dirs = {""};
  while (!dirs.empty()) {
    std::string d = dirs.back();
    dirs.pop_back();
    auto entries = c.Entries(root + d);
    if (!entries) {
      err += "list " + root + d + ": " + c.LastError() + "\n";
      continue;
    }
    for (const auto& e : *entries) {
      std::string rel = d + "/" + e.name;
      std::string target;
      if (S_ISLNK(e.mode)) target = c.Readlink(root + rel).value_or("(unreadable)");
      if (S_ISDIR(e.mode)) dirs.push_back(rel);
      out[rel] = Describe(e.mode, e.size, e.mtime, target);
    }
  }
  return out;
}

// 10,000 entries: 20 directories of 10 sub-directories, each with 45 files
// (sizes, permissions and times varying) and 4 links (to a file beside it,
// to a directory, dangling, absolute).
void MakeTree(const std::string& root) {
  static const mode_t modes[] = {0644, 0600, 0755, 0640, 0444};
  int k = 0;
  for (int i = 0; i < 20; ++i) {
    std::string top = root + "/top" + std::to_string(i);
    for (int j = 0; j < 10; ++j) {
      std::string sub = top + "/sub" + std::to_string(j);
      fs::create_directories(sub);
      for (int f = 0; f < 45; ++f, ++k) {
        std::string p = sub + "/file" + std::to_string(f) + (f % 3 == 0 ? ".txt" : ".bin");
        WriteFile(p, std::string(static_cast<size_t>(k % 97) * 13, static_cast<char>('a' + k % 26)));
        ::chmod(p.c_str(), modes[k % 5]);
        timespec ts[2] = {{1600000000 + k * 37, 0}, {1600000000 + k * 37, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW);
      }
      fs::create_symlink("file0.txt", sub + "/link-file");
      fs::create_symlink("..", sub + "/link-up");
      fs::create_symlink("missing", sub + "/link-dangling");
      fs::create_symlink("/etc/hostname", sub + "/link-absolute");
    }
    ::chmod(top.c_str(), i % 2 ? 0750 : 0755);
  }
}

int CountFetches(const std::string& log, const std::string& entry) {
  int n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find("Calling OnpremRpc.Getfile:") != std::string::npos && line.ends_with(entry + " offset 0")) ++n;
  return n;
}

class ZylfsWalk : public ZylfsChain {
 protected:
  std::string Url() const { return ganesha->Url("/zyl"); }
  std::string ClientLog() const { return ReadFile(dir + "/client.log"); }
};

// The export and the on-prem tree agree entry for entry.
TEST_F(ZylfsWalk, ExportMatchesTheOnPremTree) {
  MakeTree(dir + "/onprem/tree");
  std::string err = StartGanesha(kBudget);
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(Url(), "walker");
  ASSERT_EQ(c.error(), "") << Logs();
  auto want = LocalTree(dir + "/onprem/tree");
  ASSERT_EQ(want.size(), 10020u);
  std::string walkErr;
  auto got = NfsTree(c, "/tree", walkErr);
  EXPECT_EQ(walkErr, "");
  int shown = 0;
  for (const auto& [path, desc] : want) {
    auto it = got.find(path);
    if (it == got.end() || it->second != desc) {
      if (++shown <= 10) ADD_FAILURE() << path << ": want " << desc << ", got " << (it == got.end() ? "nothing" : it->second);
    }
  }
  for (const auto& [path, desc] : got)
    if (!want.count(path) && ++shown <= 20) ADD_FAILURE() << path << ": not on-prem (" << desc << ")";
  EXPECT_EQ(got.size(), want.size());
  // The content of a file read through the export is the on-prem one (a
  // new client: the walker's lease may have run out meanwhile, as no
  // listing renews it).
  NfsClient reader(Url(), "reader");
  ASSERT_EQ(reader.error(), "");
  auto body = reader.Read("/tree/top3/sub4/file7.bin");
  ASSERT_TRUE(body) << reader.LastError();
  EXPECT_EQ(*body, ReadFile(dir + "/onprem/tree/top3/sub4/file7.bin"));
}

// A name made on-prem after its directory was listed is found by LOOKUP
// (the directory carries the fetch marker, so the metadata cache above the
// module must not answer from an old listing). Eight clients reading one
// uncached file at once cause one transfer and read the same bytes. After a
// restart with a new sync time, a file changed on-prem is fetched again and
// an unchanged one is not.
TEST_F(ZylfsWalk, LaterNamesConcurrentReadersAndRestart) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31 + i / 4096) % 251);
  WriteFile(dir + "/onprem/tree/d/big.bin", big);
  WriteFile(dir + "/onprem/tree/d/same.txt", "unchanged on-prem\n");
  WriteFile(dir + "/onprem/tree/d/changes.txt", "first version\n");
  std::string err = StartGanesha(kBudget);
  ASSERT_TRUE(err.empty()) << err;
  {
    NfsClient c(Url(), "lister");
    ASSERT_EQ(c.error(), "") << Logs();
    auto names = c.List("/tree/d");
    ASSERT_TRUE(names) << c.LastError() << Logs();
    EXPECT_EQ(*names, (std::vector<std::string>{"big.bin", "changes.txt", "same.txt"}));

    WriteFile(dir + "/onprem/tree/d/later.txt", "made after the listing\n");
    nfs_stat_64 st{};
    ASSERT_EQ(c.Lstat("/tree/d/later.txt", st), 0) << c.LastError() << Logs();
    EXPECT_EQ(st.nfs_size, 23u);
    auto later = c.Read("/tree/d/later.txt");
    ASSERT_TRUE(later) << c.LastError();
    EXPECT_EQ(*later, "made after the listing\n");
  }

  std::vector<std::future<std::optional<std::string>>> readers;
  std::promise<void> go;
  auto start = go.get_future().share();
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::async(std::launch::async, [&, i]() -> std::optional<std::string> {
      NfsClient c(Url(), "reader-" + std::to_string(i));
      if (!c.error().empty()) return std::nullopt;
      start.wait();
      return c.Read("/tree/d/big.bin");
    }));
  }
  go.set_value();
  for (auto& r : readers) {
    auto body = r.get();
    ASSERT_TRUE(body) << Logs();
    EXPECT_TRUE(*body == big) << body->size() << " bytes";
  }
  EXPECT_EQ(CountFetches(ClientLog(), "/tree/d/big.bin"), 1) << ClientLog();

  {
    NfsClient c(Url(), "first-reads");
    ASSERT_EQ(c.error(), "");
    EXPECT_EQ(c.Read("/tree/d/same.txt").value_or(""), "unchanged on-prem\n");
    EXPECT_EQ(c.Read("/tree/d/changes.txt").value_or(""), "first version\n");
  }
  ASSERT_EQ(CountFetches(ClientLog(), "/tree/d/same.txt"), 1);
  ASSERT_EQ(CountFetches(ClientLog(), "/tree/d/changes.txt"), 1);

  // Restart: Sync_Time "latest" takes a new sync time (whole seconds, so
  // the clock must pass the old one first).
  ganesha.reset();
  std::int64_t epoch = 0;
  std::string e = ReadFile(dir + "/cache/epoch_file");
  ASSERT_EQ(e.size(), 8u);
  std::memcpy(&epoch, e.data(), 8);
  ASSERT_TRUE(WaitFor([&] { return static_cast<std::int64_t>(std::time(nullptr)) > epoch; }, std::chrono::seconds(5)));
  WriteFile(dir + "/onprem/tree/d/changes.txt", "second version, longer\n");
  err = StartGanesha(kBudget);
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(Url(), "after-restart");
  ASSERT_EQ(c.error(), "") << Logs();
  EXPECT_EQ(c.Read("/tree/d/changes.txt").value_or(""), "second version, longer\n") << Logs();
  EXPECT_EQ(c.Read("/tree/d/same.txt").value_or(""), "unchanged on-prem\n");
  EXPECT_EQ(c.Read("/tree/d/big.bin").value_or("") == big, true);
  std::string log = ClientLog();
  EXPECT_EQ(CountFetches(log, "/tree/d/changes.txt"), 2) << log;
  EXPECT_EQ(CountFetches(log, "/tree/d/same.txt"), 1) << log;
  EXPECT_EQ(CountFetches(log, "/tree/d/big.bin"), 1) << log;
}

}  // namespace
