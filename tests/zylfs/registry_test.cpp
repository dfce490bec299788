// The module-wide records: object places survive handle churn, follow
// renames, and per-state data stays apart for two opens of one file.
#include "fsal/zylfs/registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// Handle keys are opaque bytes; tests use short texts.
void Root(const void* exp, const std::string& k) { zylfs_place_root(exp, k.data(), k.size()); }
void Set(const void* exp, const std::string& k, const std::string& parent, const char* name) {
  zylfs_place_set(exp, k.data(), k.size(), parent.data(), parent.size(), name);
}
void Unlink(const void* exp, const std::string& k, const std::string& parent, const char* name) {
  zylfs_place_unlink(exp, k.data(), k.size(), parent.data(), parent.size(), name);
}
// The entry path, or "errno N".
std::string Path(const void* exp, const std::string& k, size_t cap = 4096) {
  std::string out(cap, '\0');
  int e = zylfs_place_path(exp, k.data(), k.size(), out.data(), cap);
  if (e != 0) return "errno " + std::to_string(e);
  return out.c_str();
}

TEST(ZylfsPlaces, PathsFollowLookupsRenamesAndUnlinks) {
  int exp = 0;  // any distinct address names an export
  Root(&exp, "R");
  Set(&exp, "D", "R", "dir");
  Set(&exp, std::string("F\0x", 3), "D", "file.txt");  // keys may hold zero bytes
  EXPECT_EQ(Path(&exp, "R"), "/");
  EXPECT_EQ(Path(&exp, "D"), "/dir");
  EXPECT_EQ(Path(&exp, std::string("F\0x", 3)), "/dir/file.txt");

  // A rename moves the directory and so everything below it.
  Set(&exp, "E", "R", "other");
  Set(&exp, "D", "E", "moved");
  EXPECT_EQ(Path(&exp, std::string("F\0x", 3)), "/other/moved/file.txt");

  // Unlinking another name of the object keeps its recorded place.
  Unlink(&exp, "D", "R", "dir");
  EXPECT_EQ(Path(&exp, "D"), "/other/moved");
  Unlink(&exp, "D", "E", "moved");
  EXPECT_EQ(Path(&exp, "D"), "errno " + std::to_string(ENOENT));
  EXPECT_EQ(Path(&exp, std::string("F\0x", 3)), "errno " + std::to_string(ENOENT));

  // The root never takes a parent, even when a listing names it.
  Set(&exp, "R", "E", "loop");
  EXPECT_EQ(Path(&exp, "R"), "/");

  zylfs_place_forget_export(&exp);
}

TEST(ZylfsPlaces, UnknownCyclicAndLongPathsAreRefused) {
  int exp = 0, other = 0;
  Root(&exp, "R");
  Set(&exp, "A", "R", "a");
  // Decoded after a restart: no lookup ever named it.
  EXPECT_EQ(Path(&exp, "never-seen"), "errno " + std::to_string(ENOENT));
  // Places are per export.
  EXPECT_EQ(Path(&other, "A"), "errno " + std::to_string(ENOENT));
  // A cycle (seen half-way through renames) ends instead of looping.
  Set(&exp, "X", "Y", "x");
  Set(&exp, "Y", "X", "y");
  EXPECT_EQ(Path(&exp, "X"), "errno " + std::to_string(ENOENT));
  // The path with its terminating zero must fit.
  EXPECT_EQ(Path(&exp, "A", 3), "/a");
  EXPECT_EQ(Path(&exp, "A", 2), "errno " + std::to_string(ENAMETOOLONG));
  zylfs_place_forget_export(&exp);
  EXPECT_EQ(Path(&exp, "A"), "errno " + std::to_string(ENOENT));
}

TEST(ZylfsStates, TwoOpensOfOneFileKeepTheirOwnRecords) {
  int s1 = 0, s2 = 0;  // the host's state objects, by address
  size_t before = zylfs_state_count();
  zylfs_state_add(&s1);
  zylfs_state_add(&s2);
  EXPECT_EQ(zylfs_state_set_open(&s1, 1), 0);
  EXPECT_EQ(zylfs_state_set_stream(&s1, 77), 0);
  EXPECT_EQ(zylfs_state_set_open(&s2, 2), 0);
  EXPECT_EQ(zylfs_state_set_lock_slot(&s2, 5), 0);

  zylfs_state_info i1{}, i2{};
  ASSERT_EQ(zylfs_state_get(&s1, &i1), 0);
  ASSERT_EQ(zylfs_state_get(&s2, &i2), 0);
  EXPECT_EQ(i1.open_flags, 1u);
  EXPECT_EQ(i1.stream, 77u);
  EXPECT_EQ(i1.lock_slot, 0u);
  EXPECT_EQ(i2.open_flags, 2u);
  EXPECT_EQ(i2.stream, 0u);
  EXPECT_EQ(i2.lock_slot, 5u);

  zylfs_state_remove(&s1);
  EXPECT_EQ(zylfs_state_get(&s1, &i1), ENOENT);
  EXPECT_EQ(zylfs_state_set_stream(&s1, 1), ENOENT);
  zylfs_state_remove(&s2);
  EXPECT_EQ(zylfs_state_count(), before);
}

// A write under a lock state is one of its open: it finds the open's
// stream, and never that of a state made later at the same address.
TEST(ZylfsStates, LockStateFindsItsOpen) {
  int open = 0, lock = 0;
  zylfs_state_add(&open);
  zylfs_state_add(&lock);
  zylfs_state_set_open(&open, 2);
  zylfs_state_set_stream(&open, 41);
  ASSERT_EQ(zylfs_state_set_related(&lock, &open), 0);
  zylfs_state_info info{};
  ASSERT_EQ(zylfs_state_open_of(&lock, &info), 0);
  EXPECT_EQ(info.stream, 41u);
  ASSERT_EQ(zylfs_state_open_of(&open, &info), 0);
  EXPECT_EQ(info.open_flags, 2u);

  zylfs_state_remove(&open);
  EXPECT_EQ(zylfs_state_open_of(&lock, &info), ENOENT);
  zylfs_state_add(&open);  // another state at the freed address
  zylfs_state_set_open(&open, 2);
  EXPECT_EQ(zylfs_state_open_of(&lock, &info), ENOENT);
  zylfs_state_remove(&open);
  zylfs_state_remove(&lock);
}

}  // namespace
