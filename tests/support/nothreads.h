// Makes every thread start of this process fail the way it does when the
// system has no room for one more: the default stack size is set beyond
// any address space, so the stack's mapping fails (EAGAIN). Child
// processes still start. Restored on destruction.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

namespace testsupport {

class NoThreads {
 public:
  NoThreads() {
    EXPECT_EQ(pthread_getattr_default_np(&saved_), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 62);
    EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
  }
  ~NoThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  NoThreads(const NoThreads&) = delete;
  NoThreads& operator=(const NoThreads&) = delete;

 private:
  pthread_attr_t saved_;
};

}  // namespace testsupport
