// PrivateHeap: a growable heap of the process's own (HeapCreate), for working memory
// that is all done with at one moment, such as a feed load's decoder scratch. When the
// heap is destroyed its pages go back to the system with it; blocks freed into the C
// runtime's heap would stay there, resident, for the life of the host. Serialised as
// the process heap is: any thread may allocate and free, while the owner keeps it.
#pragma once

#include <windows.h>

#include <cstddef>

#include "core/handle.h"

namespace webmoat {

class PrivateHeap {
 public:
  PrivateHeap() : heap_(HeapCreate(0, 0, 0)) {}
  PrivateHeap(const PrivateHeap&) = delete;
  PrivateHeap& operator=(const PrivateHeap&) = delete;

  // False when HeapCreate failed: allocate() then answers null.
  bool valid() const { return static_cast<bool>(heap_); }
  // `bytes` of this heap, or null when there is no room (or no heap).
  void* allocate(std::size_t bytes) noexcept { return heap_ ? HeapAlloc(heap_.get(), 0, bytes) : nullptr; }
  // A block from allocate(); null is ignored.
  void release(void* block) noexcept {
    if (block != nullptr) HeapFree(heap_.get(), 0, block);
  }
  // Bytes of this heap's live blocks as HeapWalk sees them (for tests and measurement).
  std::size_t live_bytes() const noexcept {
    std::size_t bytes = 0;
    if (!heap_ || !HeapLock(heap_.get())) return 0;
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heap_.get(), &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) bytes += entry.cbData;
    }
    HeapUnlock(heap_.get());
    return bytes;
  }

 private:
  UniqueHeap heap_;
};

}  // namespace webmoat
