#include "core/private_heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace webmoat {
namespace {

// Blocks small and large (past the size the heap hands to the system on its own) are
// usable, counted while live and gone once released.
TEST(PrivateHeap, BlocksOfEverySizeComeAndGo) {
  const std::size_t sizes[] = {1, 4096, 200000, 4 << 20};
  PrivateHeap heap;
  ASSERT_TRUE(heap.valid());
  std::vector<void*> blocks;
  std::size_t total = 0;
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    void* block = heap.allocate(size);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xA5, size);
    blocks.push_back(block);
    total += size;
    EXPECT_GE(heap.live_bytes(), total);
  }
  for (void* block : blocks) heap.release(block);
  heap.release(nullptr);  // ignored
  EXPECT_EQ(heap.live_bytes(), 0u);
}

TEST(PrivateHeap, ServesSeveralThreadsAtOnce) {
  PrivateHeap heap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&heap, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::size_t size = static_cast<std::size_t>(16 + (i * 37 + t) % 70000);
        char* block = static_cast<char*>(heap.allocate(size));
        ASSERT_NE(block, nullptr);
        block[0] = block[size - 1] = static_cast<char>(t);
        heap.release(block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(heap.live_bytes(), 0u);
}

// The point of the heap: blocks still live when it goes, small ones included, go with
// it, and their pages are no longer committed to the process.
TEST(PrivateHeap, DestroyedWithItsPages) {
  const std::size_t sizes[] = {64, 100000, 1 << 20};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    void* block = nullptr;
    {
      PrivateHeap heap;
      block = heap.allocate(size);
      ASSERT_NE(block, nullptr);
      std::memset(block, 1, size);
      MEMORY_BASIC_INFORMATION page{};
      ASSERT_NE(VirtualQuery(block, &page, sizeof page), 0u);
      EXPECT_EQ(page.State, static_cast<DWORD>(MEM_COMMIT));
    }
    MEMORY_BASIC_INFORMATION page{};
    ASSERT_NE(VirtualQuery(block, &page, sizeof page), 0u);
    EXPECT_NE(page.State, static_cast<DWORD>(MEM_COMMIT));
  }
}

}  // namespace
}  // namespace webmoat
