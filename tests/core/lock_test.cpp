#include "core/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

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

// Which attempts from another thread succeed while this thread holds the lock one way.
TEST(SharedMutex, ModesExcludeAsTheyShould) {
  enum class Held { kNothing, kShared, kExclusive };
  struct Row {
    const char* name;
    Held held;
    bool shared_taken;     // another thread's try_lock_shared
    bool exclusive_taken;  // another thread's try_lock
  };
  const Row rows[] = {
      {"free", Held::kNothing, true, true},
      {"held shared", Held::kShared, true, false},
      {"held exclusively", Held::kExclusive, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SharedMutex mutex;
    if (row.held == Held::kShared) mutex.lock_shared();
    if (row.held == Held::kExclusive) mutex.lock();
    EXPECT_EQ(on_other_thread([&] {
                const bool taken = mutex.try_lock_shared();
                if (taken) mutex.unlock_shared();
                return taken;
              }),
              row.shared_taken);
    EXPECT_EQ(on_other_thread([&] {
                const bool taken = mutex.try_lock();
                if (taken) mutex.unlock();
                return taken;
              }),
              row.exclusive_taken);
    if (row.held == Held::kShared) mutex.unlock_shared();
    if (row.held == Held::kExclusive) mutex.unlock();
    EXPECT_TRUE(on_other_thread([&] {  // released: free for a writer again
      const bool taken = mutex.try_lock();
      if (taken) mutex.unlock();
      return taken;
    }));
  }
}

// Whichever thread holds the lock shared, a writer is kept out and other readers are
// not; a writer's failed attempt leaves nothing held. Threads one after another, twice
// as many as a reader's share of the lock could tell apart.
TEST(SharedMutex, AReaderOnAnyThreadKeepsWritersOut) {
  SharedMutex mutex;
  for (std::size_t t = 0; t < 2 * SharedMutex::kStripes; ++t) {
    SCOPED_TRACE(t);
    std::atomic<int> step{0};
    std::thread reader([&] {
      mutex.lock_shared();
      step = 1;
      while (step != 2) std::this_thread::yield();
      mutex.unlock_shared();
    });
    while (step != 1) std::this_thread::yield();
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_TRUE(mutex.try_lock_shared());  // readers together
    mutex.unlock_shared();
    step = 2;
    reader.join();
    ASSERT_TRUE(mutex.try_lock());  // nothing left held, by the reader or the failed attempt
    EXPECT_FALSE(on_other_thread([&] { return mutex.try_lock_shared(); }));
    mutex.unlock();
  }
}

// Readers, more threads than the lock has stripes, hold it together; a writer waits for
// the last of them, and no reader sees the writer's work half done.
TEST(SharedMutex, WriterWaitsForReadersAndExcludesThem) {
  SharedMutex mutex;
  int first = 0;
  int second = 0;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<bool> torn{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < SharedMutex::kStripes + 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock<SharedMutex> guard(mutex);
        const int now = ++inside;
        int seen = most_inside;
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
        }
        if (first != second) torn = true;
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (int w = 0; w < 2000; ++w) {
    std::lock_guard<SharedMutex> guard(mutex);
    EXPECT_EQ(inside.load(), 0);
    ++first;
    std::this_thread::yield();
    ++second;
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_FALSE(torn);
  EXPECT_GT(most_inside.load(), 1);  // readers did overlap
}

}  // namespace
}  // namespace webmoat
