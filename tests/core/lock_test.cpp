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

TEST(Mutex, AcquireIfFreeAcrossThreads) {
  Mutex mutex;
  EXPECT_EQ(mutex.open(), WEBMOAT_OK);
  EXPECT_TRUE(mutex.is_open());

  LockRelease held = mutex.acquire_if_free();
  EXPECT_TRUE(held);  // free: taken by this thread
  EXPECT_FALSE(on_other_thread([&] { return static_cast<bool>(mutex.acquire_if_free()); }));  // busy elsewhere
  held.release();
  EXPECT_TRUE(on_other_thread([&] { return static_cast<bool>(mutex.acquire_if_free()); }));
}

TEST(Mutex, ReentrantForItsOwner) {
  Mutex mutex;
  EXPECT_EQ(mutex.lock(), WEBMOAT_OK);
  EXPECT_EQ(mutex.lock(), WEBMOAT_OK);
  mutex.unlock();
  EXPECT_FALSE(on_other_thread([&] { return static_cast<bool>(mutex.acquire_if_free()); }));  // still held once
  mutex.unlock();
  EXPECT_TRUE(on_other_thread([&] { return static_cast<bool>(mutex.acquire_if_free()); }));
}

}  // namespace
}  // namespace webmoat
