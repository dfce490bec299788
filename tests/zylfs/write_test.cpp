// Writes through the export reach the on-prem side: a file created and
// written over NFSv4 is uploaded whole at its CLOSE (directory marker
// zylvanta.dstat), a file in a streaming directory (zylvanta.tstat) grows
// on-prem while it is written, and a write-back that cannot reach the
// on-prem side waits in the journal until it can.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/zylfs/chain.h"
#include "tests/zylfs/nfsclient.h"

namespace {
using namespace zylfstest;

using testsupport::RandomBytes;

// Write-back on: the served directory writes its files back at close, its
// sub-directory "stream" streams them; the journal is retried every 500 ms.
class ZylfsWrite : public ZylfsChain {
 protected:
  std::string Start() {
    fs::create_directories(dir + "/onprem/tree/stream");
    WriteFile(dir + "/cache/meta/tree/zylvanta.dstat", "");
    WriteFile(dir + "/cache/meta/tree/stream/zylvanta.tstat", "");
    return StartGanesha(kBudget, false, "Download_Enable = true;", "Writeback_Retry_Ms = 500;");
  }
  std::string OnPrem(const std::string& rel) { return dir + "/onprem/tree" + rel; }
  std::string Cached(const std::string& rel) { return dir + "/cache/data/tree" + rel; }
  // The on-prem copy matches the cached file: bytes, mode and times.
  void ExpectSame(const std::string& rel, const std::string& want) {
    std::error_code ec;
    auto size = fs::file_size(OnPrem(rel), ec);
    EXPECT_TRUE(ReadFile(OnPrem(rel)) == want)
        << rel << ": " << (ec ? ec.message() : std::to_string(size) + " bytes on-prem") << "\n"
        << Logs();
    struct stat on {}, ca {};
    ASSERT_EQ(::stat(OnPrem(rel).c_str(), &on), 0);
    ASSERT_EQ(::stat(Cached(rel).c_str(), &ca), 0);
    EXPECT_EQ(on.st_mode & 07777, ca.st_mode & 07777) << rel;
    EXPECT_EQ(on.st_mtim.tv_sec, ca.st_mtim.tv_sec) << rel;
  }
  std::string Journal() {
    std::string out;
    if (!fs::exists(dir + "/cache/writeback")) return out;
    for (const auto& e : fs::directory_iterator(dir + "/cache/writeback")) out += ReadFile(e.path()) + "\n";
    return out;
  }
};

TEST_F(ZylfsWrite, CreatedFileIsWrittenBackAtClose) {
  // The upload answers only once the on-prem side has pulled the whole
  // file: a tick long enough for a loaded machine, so that the close's own
  // upload is what is checked, not the journal's retry.
  tickMs = 10000;
  std::string err = Start();
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url("/zyl"), "writer");
  ASSERT_EQ(c.error(), "") << Logs();
  struct Case {
    std::string rel;
    size_t size;
  } cases[] = {{"/one-mib.bin", 1 << 20}, {"/hundred-mib.bin", 100u << 20}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rel);
    std::string body = RandomBytes(k.size, static_cast<unsigned>(k.size));
    std::string failed = c.CreateAndWrite("/tree" + k.rel, body, 0640);
    ASSERT_EQ(failed, "") << Logs();
    ExpectSame(k.rel, body);
    std::string rec = Record("/tree" + k.rel);
    ASSERT_EQ(rec.size(), 184u);
    EXPECT_EQ(At<std::int32_t>(rec, 32), 1);  // RemoteSync: the on-prem side has it
  }
  EXPECT_EQ(Journal(), "");
}

// Under the streaming marker the on-prem file grows while the client still
// holds the file open; after the close the on-prem file is the cached one
// (a stream that the on-prem side did not take whole goes back whole).
TEST_F(ZylfsWrite, StreamedFileGrowsBeforeClose) {
  std::string err = Start();
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url("/zyl"), "streamer");
  ASSERT_EQ(c.error(), "") << Logs();
  std::string body = RandomBytes(256 << 10, 7);
  size_t seenOpen = 0;
  std::string failed = c.CreateAndWrite("/tree/stream/s.bin", body, 0640, [&] {
    WaitFor([&] {
      std::error_code ec;
      seenOpen = fs::file_size(OnPrem("/stream/s.bin"), ec);
      return !ec && seenOpen > 0;
    }, std::chrono::seconds(30));
  });
  ASSERT_EQ(failed, "") << Logs();
  EXPECT_GT(seenOpen, 0u) << Logs();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(OnPrem("/stream/s.bin")) == body && Journal().empty(); }, std::chrono::seconds(60)))
      << Logs();
  ExpectSame("/stream/s.bin", body);
}

// A file fetched from the on-prem side, opened for reading and then for
// writing by the same owner (one open, upgraded): the writes go back at the
// close like those of an open made for writing.
TEST_F(ZylfsWrite, UpgradedOpenIsWrittenBack) {
  fs::create_directories(dir + "/onprem/tree");
  WriteFile(dir + "/onprem/tree/up.txt", "on-prem content");
  std::string err = Start();
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url("/zyl"), "upgrader");
  ASSERT_EQ(c.error(), "") << Logs();
  ASSERT_EQ(c.Read("/tree/up.txt").value_or("?"), "on-prem content") << Logs();
  ASSERT_TRUE(c.UpgradeAndWrite("/tree/up.txt", "CHANGED")) << c.LastError() << Logs();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(OnPrem("/up.txt")) == "CHANGED content"; }, std::chrono::seconds(30)))
      << ReadFile(OnPrem("/up.txt")) << Logs();
  EXPECT_EQ(Journal(), "");
}

// The on-prem side is gone when the file is closed: the close still
// completes (within the retry budget), the journal holds the file, and
// once zylc is back the on-prem file becomes the cached one with no
// further client action.
TEST_F(ZylfsWrite, FailedWriteBackIsKeptAndRetried) {
  std::string err = Start();
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url("/zyl"), "keeper");
  ASSERT_EQ(c.error(), "") << Logs();
  std::string body = RandomBytes(1 << 20, 3);
  auto closeStarted = std::chrono::steady_clock::now();
  std::string failed = c.CreateAndWrite("/tree/kept.bin", body, 0640, [&] {
    zylc.reset();  // stopped: the hub has no on-prem side to hand the upload to
    closeStarted = std::chrono::steady_clock::now();
  });
  ASSERT_EQ(failed, "") << Logs();
  EXPECT_LT(std::chrono::steady_clock::now() - closeStarted, std::chrono::seconds(30));
  EXPECT_EQ(Journal(), "/tree/kept.bin\n") << Logs();
  EXPECT_FALSE(fs::exists(OnPrem("/kept.bin")));
  std::string rec = Record("/tree/kept.bin");
  ASSERT_EQ(rec.size(), 184u);
  EXPECT_EQ(At<std::int32_t>(rec, 32), 0);  // not synced

  StartZylc();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(OnPrem("/kept.bin")) == body && Journal().empty(); }, std::chrono::seconds(60)))
      << "journal: " << Journal() << Logs();
  ExpectSame("/kept.bin", body);
  EXPECT_NE(ganesha->Log().find("Write-back of /tree/kept.bin failed"), std::string::npos);
}

// The on-prem side goes while a file streams: the writes and the close end
// within the stream's bound (the budget here), not when the calls would
// expire, the close leaves the file in the journal, and once the on-prem
// side is back the journal replaces the partly streamed copy with the
// whole file.
TEST_F(ZylfsWrite, StreamWhoseOnpremSideGoesEndsInBoundAndIsResent) {
  tickMs = 30000;  // a call without an answer would expire only after a minute
  std::string err = Start();
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url("/zyl"), "streamer");
  ASSERT_EQ(c.error(), "") << Logs();
  nfs_context* n = c.Context();
  const std::string body = RandomBytes(256 << 10, 11);
  constexpr size_t kPiece = 3584;
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_create(n, "/tree/stream/s.bin", O_WRONLY | O_CREAT | O_TRUNC, 0640, &fh), 0) << c.LastError();
  auto writeRange = [&](size_t from, size_t to) {
    for (size_t off = from; off < to; off += kPiece) {
      size_t len = std::min(kPiece, to - off);
      if (nfs_pwrite(n, fh, off, len, body.data() + off) != static_cast<int>(len)) return false;
    }
    return true;
  };
  ASSERT_TRUE(writeRange(0, body.size() / 2)) << c.LastError() << Logs();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(OnPrem("/stream/s.bin")); }, std::chrono::seconds(30))) << Logs();
  zylc.reset();
  auto gone = std::chrono::steady_clock::now();
  EXPECT_TRUE(writeRange(body.size() / 2, body.size())) << c.LastError() << Logs();
  EXPECT_EQ(nfs_close(n, fh), 0) << c.LastError() << Logs();
  EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(40)) << Logs();
  EXPECT_EQ(Journal(), "/tree/stream/s.bin\n") << Logs();

  StartZylc();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(OnPrem("/stream/s.bin")) == body && Journal().empty(); }, std::chrono::seconds(60)))
      << "journal: " << Journal() << Logs();
}

// A restart takes a new sync time (whole seconds: the clock must pass the
// old one first), so its listings refresh every directory again.
void WaitForANewSyncTime(const std::string& cacheDir) {
  std::int64_t epoch = 0;
  std::string e = ReadFile(cacheDir + "/epoch_file");
  ASSERT_EQ(e.size(), 8u);
  std::memcpy(&epoch, e.data(), 8);
  ASSERT_TRUE(WaitFor([&] { return static_cast<std::int64_t>(std::time(nullptr)) > epoch; }, std::chrono::seconds(5)));
}

// Edits whose write-back failed wait in the journal; the restart's listing
// sees the older on-prem copy of an edited file (another time and size)
// while the journal's retry still uploads another, larger file, and must
// not put a placeholder in the edited file's place: the journal then
// writes the edit back whole.
TEST_F(ZylfsWrite, JournaledEditOutlivesTheListingAfterARestart) {
  fs::create_directories(OnPrem(""));
  WriteFile(OnPrem("/edit.txt"), "old content on-prem");
  struct timeval old[2] = {{1500000000, 0}, {1500000000, 0}};
  ASSERT_EQ(::utimes(OnPrem("/edit.txt").c_str(), old), 0);
  std::string err = Start();
  ASSERT_TRUE(err.empty()) << err;
  const std::string big = RandomBytes(32 << 20, 5);  // journaled first, uploaded while the listing runs
  {
    NfsClient c(ganesha->Url("/zyl"), "editor");
    ASSERT_EQ(c.error(), "") << Logs();
    ASSERT_EQ(c.Read("/tree/edit.txt").value_or("?"), "old content on-prem") << Logs();
    // The on-prem side goes before the big file's close.
    ASSERT_EQ(c.CreateAndWrite("/tree/a-big.bin", big, 0640, [&] { zylc.reset(); }), "") << Logs();
    ASSERT_TRUE(c.Write("/tree/edit.txt", 0, "NEW content, longer than it was")) << c.LastError() << Logs();
  }
  ASSERT_NE(Journal().find("/tree/edit.txt\n"), std::string::npos) << Journal() << Logs();
  ASSERT_NE(Journal().find("/tree/a-big.bin\n"), std::string::npos) << Journal() << Logs();
  ganesha.reset();
  WaitForANewSyncTime(dir + "/cache");
  StartZylc();
  err = Start();
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url("/zyl"), "after-restart");
  ASSERT_EQ(c.error(), "") << Logs();
  ASSERT_TRUE(c.List("/tree")) << c.LastError() << Logs();
  const std::string want = "NEW content, longer than it was";
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(OnPrem("/edit.txt")) == want && ReadFile(OnPrem("/a-big.bin")) == big && Journal().empty();
  }, std::chrono::seconds(60))) << "on-prem: " << ReadFile(OnPrem("/edit.txt")) << "\njournal: " << Journal() << Logs();
  EXPECT_EQ(c.Read("/tree/edit.txt").value_or("?"), want) << Logs();
}

// Writes acknowledged as stable while the file is still open (by COMMIT,
// or as a write the client asked to be stable, which no COMMIT follows),
// then the daemon killed before the CLOSE: the next start writes the
// acknowledged bytes back, and the restart's listing leaves the cached copy
// whole.
TEST_F(ZylfsWrite, AcknowledgedWriteOutlivesAKilledDaemon) {
  struct Case {
    std::string name;  // below /tree and on-prem
    int flags;
    bool commit;
  };
  const std::vector<Case> cases = {
      {"/committed.txt", O_WRONLY | O_CREAT | O_TRUNC, true},
      {"/stable.txt", O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, false},
  };
  std::string err = Start();
  ASSERT_TRUE(err.empty()) << err;
  const std::string body = "acknowledged, never closed\n";
  {
    NfsClient c(ganesha->Url("/zyl"), "committer");
    ASSERT_EQ(c.error(), "") << Logs();
    for (const auto& k : cases) {
      nfsfh* fh = nullptr;
      ASSERT_EQ(nfs_create(c.Context(), ("/tree" + k.name).c_str(), k.flags, 0640, &fh), 0)
          << k.name << ": " << c.LastError() << Logs();
      ASSERT_EQ(nfs_pwrite(c.Context(), fh, 0, body.size(), body.data()), static_cast<int>(body.size()))
          << k.name << ": " << c.LastError();
      if (k.commit) {
        ASSERT_EQ(nfs_fsync(c.Context(), fh), 0) << k.name << ": " << c.LastError() << Logs();
      }
    }
    ganesha->Kill();
  }
  WaitForANewSyncTime(dir + "/cache");
  err = Start();
  ASSERT_TRUE(err.empty()) << err;
  for (const auto& k : cases)
    EXPECT_TRUE(WaitFor([&] { return ReadFile(OnPrem(k.name)) == body; }, std::chrono::seconds(60)))
        << k.name << " on-prem: " << ReadFile(OnPrem(k.name)) << "\njournal: " << Journal() << Logs();
  EXPECT_TRUE(WaitFor([&] { return Journal().empty(); }, std::chrono::seconds(60))) << "journal: " << Journal() << Logs();
  NfsClient c(ganesha->Url("/zyl"), "reader");
  ASSERT_EQ(c.error(), "") << Logs();
  for (const auto& k : cases) EXPECT_EQ(c.Read("/tree" + k.name).value_or("?"), body) << k.name << Logs();
}

// After a restart a directory lists as the on-prem one does: an entry
// removed on-prem meanwhile is gone from the export, a new one is there.
TEST_F(ZylfsWrite, ListingAfterARestartIsTheOnpremDirectory) {
  fs::create_directories(OnPrem("/d"));
  WriteFile(OnPrem("/d/a.txt"), "a\n");
  WriteFile(OnPrem("/d/b.txt"), "b\n");
  std::string err = Start();
  ASSERT_TRUE(err.empty()) << err;
  {
    NfsClient c(ganesha->Url("/zyl"), "before");
    ASSERT_EQ(c.error(), "") << Logs();
    EXPECT_EQ(c.List("/tree/d").value_or(std::vector<std::string>{"?"}),
              (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(c.Read("/tree/d/b.txt").value_or("?"), "b\n");
  }
  ganesha.reset();
  WaitForANewSyncTime(dir + "/cache");
  fs::remove(OnPrem("/d/b.txt"));
  WriteFile(OnPrem("/d/c.txt"), "c\n");
  err = Start();
  ASSERT_TRUE(err.empty()) << err;
  NfsClient c(ganesha->Url("/zyl"), "after");
  ASSERT_EQ(c.error(), "") << Logs();
  EXPECT_EQ(c.List("/tree/d").value_or(std::vector<std::string>{"?"}),
            (std::vector<std::string>{"a.txt", "c.txt"}))
      << Logs();
  EXPECT_FALSE(c.Read("/tree/d/b.txt"));
}

}  // namespace
