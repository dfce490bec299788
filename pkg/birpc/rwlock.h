// A reader-writer lock that lets a waiting writer in before later readers.
// glibc's default lets new readers overtake a waiting writer for as long as
// readers keep coming; here a writer waits only for the readers that hold it
// already. Readers must not take it twice on one thread (a writer waiting
// between the two would deadlock them). Meets SharedMutex, for
// std::shared_lock and std::lock_guard.
#pragma once

#include <pthread.h>

#include <cstdlib>

namespace birpc {

class WriterFirstMutex {
 public:
  WriterFirstMutex() {
    pthread_rwlockattr_t a;
    pthread_rwlockattr_init(&a);
    pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&l_, &a);
    pthread_rwlockattr_destroy(&a);
  }
  ~WriterFirstMutex() { pthread_rwlock_destroy(&l_); }
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  // A lock that fails (taken again by its holder, say) ends the process:
  // going on would let a write in beside the handshake unseen.
  void lock() { check(pthread_rwlock_wrlock(&l_)); }
  bool try_lock() { return pthread_rwlock_trywrlock(&l_) == 0; }
  void unlock() { check(pthread_rwlock_unlock(&l_)); }
  void lock_shared() { check(pthread_rwlock_rdlock(&l_)); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&l_) == 0; }
  void unlock_shared() { check(pthread_rwlock_unlock(&l_)); }

 private:
  static void check(int rc) {
    if (rc != 0) std::abort();
  }
  pthread_rwlock_t l_;
};

}  // namespace birpc
