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
void Hold(const void* exp, const std::string& k) { zylfs_place_hold(exp, k.data(), k.size()); }
void Release(const void* exp, const std::string& k) { zylfs_place_release(exp, k.data(), k.size()); }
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

// One entry names one object: an object named where another was (a rename
// over it, or a lookup after it was replaced elsewhere) takes the place
// from it, and the replaced one has none any more (a change through it is
// refused instead of reaching the entry's new object). Its handle may live
// on without a place; the directory keeps the entries it still has.
TEST(ZylfsPlaces, AnObjectNamedWhereAnotherWasTakesItsPlace) {
  int exp = 0;
  const std::string gone = "errno " + std::to_string(ENOENT);
  Root(&exp, "R");
  Set(&exp, "D", "R", "dir");
  Set(&exp, "A", "D", "a");
  Set(&exp, "B", "D", "b");
  Hold(&exp, "B");
  Set(&exp, "A", "D", "b");  // rename a over b
  EXPECT_EQ(Path(&exp, "A"), "/dir/b");
  EXPECT_EQ(Path(&exp, "B"), gone);
  // Named again where it is no more: nothing of the old place comes back.
  Unlink(&exp, "B", "D", "b");
  EXPECT_EQ(Path(&exp, "A"), "/dir/b");
  Release(&exp, "B");

  // Across directories, and by a lookup after a replacement elsewhere.
  Set(&exp, "E", "R", "other");
  Set(&exp, "C", "E", "c");
  Set(&exp, "A", "E", "c");
  EXPECT_EQ(Path(&exp, "A"), "/other/c");
  EXPECT_EQ(Path(&exp, "C"), gone);
  Set(&exp, "N", "E", "c");
  EXPECT_EQ(Path(&exp, "N"), "/other/c");
  EXPECT_EQ(Path(&exp, "A"), gone);
  // The old place of a moved object is free for the next one, and the
  // moved one keeps its new place.
  Set(&exp, "N", "D", "n");
  Set(&exp, "M", "E", "c");
  EXPECT_EQ(Path(&exp, "N"), "/dir/n");
  EXPECT_EQ(Path(&exp, "M"), "/other/c");
  EXPECT_EQ(Path(&exp, "D"), "/dir");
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


// Places go when the host frees its handle objects: what a live handle or
// an entry below it needs stays, released places are kept up to the bound,
// the oldest forgotten first, and forgetting a file lets its directory go.
TEST(ZylfsPlaces, ReleasedPlacesAreBoundedWhileLiveOnesStay) {
  int exp = 0;
  const std::string enoent = "errno " + std::to_string(ENOENT);
  zylfs_place_set_retained(2);
  Root(&exp, "R");
  Hold(&exp, "R");
  // A directory and three files, as a lookup records them: the handle
  // object is made, then its place set.
  for (const char* k : {"D", "F1", "F2", "F3"}) Hold(&exp, k);
  Set(&exp, "D", "R", "dir");
  Set(&exp, "F1", "D", "f1");
  Set(&exp, "F2", "D", "f2");
  Set(&exp, "F3", "D", "f3");
  EXPECT_EQ(zylfs_place_count(&exp), 5u);

  // Released, the directory stays for the files below it.
  Release(&exp, "D");
  EXPECT_EQ(Path(&exp, "F3"), "/dir/f3");
  // Released files: the two newest are kept, the oldest is forgotten.
  Release(&exp, "F1");
  Release(&exp, "F2");
  Release(&exp, "F3");
  EXPECT_EQ(Path(&exp, "F1"), enoent);
  EXPECT_EQ(Path(&exp, "F2"), "/dir/f2");
  EXPECT_EQ(Path(&exp, "F3"), "/dir/f3");
  EXPECT_EQ(zylfs_place_count(&exp), 4u);  // R, D, F2, F3

  // Named again by a lookup, a released place is the newest one.
  Hold(&exp, "F2");
  Set(&exp, "F2", "D", "f2");
  Release(&exp, "F2");
  Hold(&exp, "F4");
  Set(&exp, "F4", "D", "f4");
  Release(&exp, "F4");
  EXPECT_EQ(Path(&exp, "F3"), enoent);
  EXPECT_EQ(Path(&exp, "F2"), "/dir/f2");

  // A held handle keeps its place however many others are released.
  Hold(&exp, "G");
  Set(&exp, "G", "D", "g");
  for (int i = 0; i < 100; ++i) {
    std::string k = "T" + std::to_string(i);
    Hold(&exp, k);
    Set(&exp, k, "R", k.c_str());
    Release(&exp, k);
  }
  EXPECT_EQ(Path(&exp, "G"), "/dir/g");
  EXPECT_EQ(Path(&exp, "T99"), "/T99");
  EXPECT_EQ(zylfs_place_count(&exp), 5u);  // R, D, G and two released

  // Once nothing below it is kept, the released directory goes as well.
  Release(&exp, "G");
  for (int i = 100; i < 104; ++i) {
    std::string k = "T" + std::to_string(i);
    Hold(&exp, k);
    Set(&exp, k, "R", k.c_str());
    Release(&exp, k);
  }
  EXPECT_EQ(Path(&exp, "D"), enoent);
  EXPECT_EQ(zylfs_place_count(&exp), 3u);  // R and two released

  // An unlinked object with a live handle has no place; its entry goes
  // with its last handle object, and it is not kept as a released place.
  Hold(&exp, "U");
  Set(&exp, "U", "R", "u");
  Unlink(&exp, "U", "R", "u");
  EXPECT_EQ(Path(&exp, "U"), enoent);
  Release(&exp, "U");
  EXPECT_EQ(zylfs_place_count(&exp), 3u);
  // A release of what was never held, or after the export went, is a no-op.
  Release(&exp, "never");
  zylfs_place_forget_export(&exp);
  Release(&exp, "R");
  EXPECT_EQ(zylfs_place_count(&exp), 0u);
  zylfs_place_set_retained(ZYLFS_RETAINED_PLACES);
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
