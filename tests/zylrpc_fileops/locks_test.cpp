// Record locks through the lock-slot table.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/zylrpc/fileops.h"
#include "tests/zylrpc_fileops/helpers.h"

using namespace fopstest;
using zylrpc::LockArgs;
using zylrpc::LockRecord;
using zylrpc::Outgoing;
namespace impl = zylrpc::impl;

namespace {

constexpr std::int64_t kLockOpen = 1052738;  // read-write, create, synchronous writes

Outgoing Lock(const std::string& path, std::int64_t cmd, std::int16_t type, std::int64_t slot,
              std::int64_t flags = kLockOpen, std::int64_t start = 0, std::int64_t len = 10) {
  LockArgs a;
  a.Openflags = flags;
  a.Fcntl_comm = cmd;
  a.Lock_args = LockRecord{};
  a.Lock_args->Type = type;
  a.Lock_args->Start = start;
  a.Lock_args->Len = len;
  a.Fd_local = slot;
  Outgoing out;
  auto err = impl::LockFile(Req(path, zjson::Marshal(a)), out);
  EXPECT_FALSE(err) << err.text();
  return out;
}

Outgoing Close(std::int64_t slot) {
  Outgoing out;
  EXPECT_FALSE(impl::CloseFD(Req("", "", slot), out));
  return out;
}

LockRecord RecordOf(const Outgoing& o) {
  LockRecord r;
  EXPECT_FALSE(zjson::Unmarshal(o.Data.str(), r)) << o.Data.str();
  return r;
}

struct LockTest : ::testing::Test {
  void SetUp() override { zylrpc::ResetLockSlotsForTest(); }
  void TearDown() override { zylrpc::ResetLockSlotsForTest(); }
  TempDir t;
  std::string file = t / "f";
};

}  // namespace

TEST_F(LockTest, SlotsLocksAndConflicts) {
  Outgoing o = Lock(file, 37, F_WRLCK, 0);
  EXPECT_EQ(o.Error, 0) << o.Message;
  EXPECT_EQ(o.Next, 1);
  EXPECT_EQ(o.Data.str(), R"({"Type":1,"Whence":0,"Pad_cgo_0":[0,0,0,0],"Start":0,"Len":10,"Pid":0,"Pad_cgo_1":[0,0,0,0]})");

  // Another open file description of the same file: the lock conflicts.
  Outgoing q = Lock(file, 36, F_WRLCK, 0);
  EXPECT_EQ(q.Next, 2);
  EXPECT_EQ(RecordOf(q).Type, F_WRLCK) << "the query reports the conflicting lock";
  Outgoing c = Lock(file, 37, F_WRLCK, 2);
  EXPECT_EQ(c.Error, 11);
  EXPECT_EQ(c.Next, 2);
  EXPECT_EQ(c.Message.rfind("ERROR: LockFile error locking file: " + file + " : ", 0), 0u);
  EXPECT_TRUE(c.Data.empty());
  EXPECT_EQ(zylrpc::LockSlotsInUse(), 2) << "a refused lock keeps its slot";

  // A range nobody holds: the query answers "unlocked".
  EXPECT_EQ(RecordOf(Lock(file, 36, F_WRLCK, 2, kLockOpen, 100, 10)).Type, F_UNLCK);

  // A release through a held slot keeps the descriptor; then slot 2 can lock.
  Outgoing r = Lock(file, 37, F_UNLCK, 1);
  EXPECT_EQ(r.Next, 1);
  EXPECT_EQ(zylrpc::LockSlotsInUse(), 2);
  EXPECT_EQ(Lock(file, 37, F_WRLCK, 2).Error, 0);

  // CloseFD frees a slot, and the freed number goes to the next file.
  EXPECT_EQ(Close(1).Error, 0);
  EXPECT_EQ(zylrpc::LockSlotsInUse(), 1);
  EXPECT_EQ(Lock(file, 36, F_RDLCK, 0).Next, 1);
  for (std::int64_t n : {0, -3, 500, 2000}) EXPECT_EQ(Close(n).Error, 0) << n;
  EXPECT_EQ(zylrpc::LockSlotsInUse(), 2);
}

TEST_F(LockTest, ReleaseWithoutSlotAndStaleSlots) {
  int before = OpenFds();
  Outgoing r = Lock(file, 37, F_UNLCK, 0);
  EXPECT_EQ(r.Error, 0);
  EXPECT_EQ(r.Next, 0);
  EXPECT_EQ(zylrpc::LockSlotsInUse(), 0);
  EXPECT_EQ(OpenFds(), before) << "the opened file is closed again";

  // An empty slot or one out of range: the file is opened anew.
  EXPECT_EQ(Lock(file, 36, F_RDLCK, 7).Next, 1);
  EXPECT_EQ(Lock(file, 36, F_RDLCK, 5000).Next, 2);

  Outgoing m = Lock(t / "no/such/dir/f", 37, F_WRLCK, 0);
  EXPECT_EQ(m.Error, 22);
  EXPECT_EQ(m.Next, -1);
  EXPECT_EQ(m.Message.rfind("ERROR: LockFile error opening file: " + t / "no/such/dir/f" + " : open ", 0), 0u);
}

TEST_F(LockTest, UnsafeRequestsAreRefused) {
  WriteFile(file, "content");
  int before = OpenFds();
  struct Case {
    std::string name;
    std::int64_t cmd, flags;
    std::int64_t next;
  } cases[] = {
      {"F_SETLKW waits", F_SETLKW, kLockOpen, 0},
      {"F_OFD_SETLKW waits", 38, kLockOpen, 0},
      {"F_DUPFD", F_DUPFD, kLockOpen, 0},
      {"F_SETFL", F_SETFL, kLockOpen, 0},
      {"O_TRUNC", 37, O_RDWR | O_TRUNC, -1},
      {"O_APPEND", 37, O_RDWR | O_APPEND, -1},
      {"O_DIRECTORY", 37, O_RDONLY | O_DIRECTORY, -1},
      {"negative flags", 37, -1, -1},
  };
  for (const auto& c : cases) {
    Outgoing o = Lock(file, c.cmd, F_WRLCK, 0, c.flags);
    EXPECT_EQ(o.Error, 22) << c.name;
    EXPECT_EQ(o.Next, c.next) << c.name;
    EXPECT_NE(o.Message.find("not allowed"), std::string::npos) << c.name << ": " << o.Message;
  }
  EXPECT_EQ(ReadFile(file), "content");
  EXPECT_EQ(OpenFds(), before);
  EXPECT_EQ(zylrpc::LockSlotsInUse(), 0);

  // No lock record, and arguments that are not JSON.
  LockArgs a;
  a.Fcntl_comm = 37;
  Outgoing o;
  ASSERT_FALSE(impl::LockFile(Req(file, zjson::Marshal(a)), o));
  EXPECT_EQ(o.Error, 22);
  o = {};
  auto err = impl::LockFile(Req(file, "{not json"), o);
  EXPECT_TRUE(err);
  EXPECT_EQ(OpenFds(), before);
}

TEST_F(LockTest, FullTableClosesTheDescriptor) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 1200) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 1200) GTEST_SKIP() << "open-file limit too low";
  for (int i = 1; i <= zylrpc::kLockSlots; ++i) ASSERT_EQ(Lock(file, 36, F_RDLCK, 0).Next, i);
  int before = OpenFds();
  Outgoing o = Lock(file, 36, F_RDLCK, 0);
  EXPECT_EQ(o.Error, EMFILE);
  EXPECT_EQ(o.Next, 0);
  EXPECT_NE(o.Message.find("lock slots are taken"), std::string::npos);
  EXPECT_EQ(OpenFds(), before) << "the descriptor without a slot is closed";
  EXPECT_EQ(Close(512).Error, 0);
  EXPECT_EQ(Lock(file, 36, F_RDLCK, 0).Next, 512);
}

TEST_F(LockTest, ManyCyclesLeakNothing) {
  int before = OpenFds();
  for (int i = 0; i < 3000; ++i) {
    Outgoing o = Lock(file, 37, F_WRLCK, 0);
    ASSERT_EQ(o.Next, 1);
    ASSERT_EQ(Close(o.Next).Error, 0);
  }
  EXPECT_EQ(zylrpc::LockSlotsInUse(), 0);
  EXPECT_EQ(OpenFds(), before);
}

// CloseFD racing lock requests on the same slot: a request never works on a
// descriptor that was closed under it (that would answer EBADF, code 9).
TEST_F(LockTest, CloseDuringLockRequests) {
  int before = OpenFds();
  for (int round = 0; round < 200; ++round) {
    Outgoing first = Lock(file, 36, F_WRLCK, 0);
    ASSERT_EQ(first.Next, 1);
    std::vector<std::int64_t> codes(4);
    std::vector<std::thread> th;
    for (int k = 0; k < 4; ++k)
      th.emplace_back([&, k] { codes[static_cast<size_t>(k)] = Lock(file, 36, F_WRLCK, 1).Error; });
    th.emplace_back([&] { Close(1); });
    for (auto& x : th) x.join();
    for (auto c : codes) ASSERT_NE(c, 9);
    zylrpc::ResetLockSlotsForTest();
  }
  EXPECT_EQ(OpenFds(), before);
}

// A request that opened a file and releases its lock closes the file again,
// while other requests reach the same slot by its number: whichever ends its
// use last closes the descriptor, once.
TEST_F(LockTest, ReleaseOfAnOpenedFileWhileItsSlotIsUsed) {
  int before = OpenFds();
  std::atomic<bool> stop{false};
  std::vector<std::int64_t> bad;
  std::mutex mu;
  std::vector<std::thread> th;
  for (int k = 0; k < 2; ++k)
    th.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        Outgoing r = Lock(file, 37, F_UNLCK, 0);
        if (r.Error != 0 || r.Next != 0) {
          std::lock_guard lk(mu);
          bad.push_back(r.Error);
        }
      }
    });
  th.emplace_back([&] {
    while (!stop.load()) {
      // Slot 1 holds whatever file a releasing request opened, if any (or,
      // when empty, the query opens one of its own); either is closed.
      Outgoing q = Lock(file, 36, F_WRLCK, 1);
      if (q.Error == 9) {
        std::lock_guard lk(mu);
        bad.push_back(q.Error);
      }
      if (q.Next > 0) Close(q.Next);
    }
  });
  for (int k = 0; k < 2; ++k) th[static_cast<size_t>(k)].join();
  stop.store(true);
  th.back().join();
  EXPECT_TRUE(bad.empty()) << bad.size() << " requests failed, first code " << bad.front();
  zylrpc::ResetLockSlotsForTest();
  EXPECT_EQ(OpenFds(), before);
}
