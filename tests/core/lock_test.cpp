#include "core/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace webmoat {
namespace {

// Runs `probe` on another thread and returns what it answered.
template <typename Probe>
bool on_other_thread(Probe probe) {
  bool answer = false;
  std::thread worker([&] { answer = probe(); });
  worker.join();
  return answer;
}

TEST(Mutex, TryLockAcrossThreads) {
  Mutex mutex;
  EXPECT_EQ(mutex.open(), WEBMOAT_OK);
  EXPECT_TRUE(mutex.is_open());

  EXPECT_FALSE(mutex.try_lock());  // free: taken by this thread
  EXPECT_TRUE(on_other_thread([&] { return mutex.try_lock(); }));  // busy elsewhere
  mutex.unlock();
  EXPECT_FALSE(on_other_thread([&] {
    const bool busy = mutex.try_lock();
    if (!busy) mutex.unlock();
    return busy;
  }));
}

TEST(Mutex, ReentrantForItsOwner) {
  Mutex mutex;
  EXPECT_EQ(mutex.lock(), WEBMOAT_OK);
  EXPECT_EQ(mutex.lock(), WEBMOAT_OK);
  mutex.unlock();
  EXPECT_TRUE(on_other_thread([&] { return mutex.try_lock(); }));  // still held once
  mutex.unlock();
  EXPECT_FALSE(on_other_thread([&] {
    const bool busy = mutex.try_lock();
    if (!busy) mutex.unlock();
    return busy;
  }));
}

}  // namespace
}  // namespace webmoat
