#include "pkg/util/zfile/zfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

bool Open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ZfileFd, ClosesOnceWhateverWayItsOwnerGoes) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    zfile::Fd first(a);
    zfile::Fd second(std::move(first));
    EXPECT_FALSE(first.ok());
    EXPECT_EQ(second.get(), a);
    zfile::Fd third(b);
    third = std::move(second);  // b is closed, a handed on
    EXPECT_FALSE(Open(b));
    EXPECT_TRUE(Open(a));
    zfile::Fd& same = third;
    third = std::move(same);  // onto itself: still held
    EXPECT_TRUE(Open(a));
    int kept = third.release();
    EXPECT_EQ(kept, a);
  }
  EXPECT_TRUE(Open(a)) << "released, not closed";
  {
    zfile::Fd held(a);
    held.reset();
    EXPECT_FALSE(Open(a));
    EXPECT_FALSE(held.ok());
  }
}

}  // namespace
