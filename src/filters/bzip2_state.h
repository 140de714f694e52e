// The one owner of a libbzip2 coding state, for the sequential filters and the block
// coder alike: set up in the constructor, with the library's default allocation or the
// caller's (Bzip2Memory), ended in the destructor. Every encoder uses block size 5 and the library's default work factor,
// so that the block coder writes exactly the bytes of Compress. One thread.
// Portable (no platform header).
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <new>

#include "core/memory_guard.h"

namespace webmoat {

inline constexpr int kBzip2BlockSize = 5;  // 500,000-byte blocks: every stream starts "BZh5"

// Where coding scratch comes from: libbzip2's allocation hooks and the value it passes
// them, so that a caller can keep a load's working memory apart from the C runtime's
// heap (core/private_heap.h). Without hooks, the library's default (malloc). The hooks
// are called from every thread that codes, at once.
struct Bzip2Memory {
  void* (*allocate)(void* opaque, int items, int size) = nullptr;  // null when none is left
  void (*release)(void* opaque, void* block) = nullptr;
  void* opaque = nullptr;

  bool hooked() const { return allocate != nullptr && release != nullptr; }
};

// A standard allocator over a Bzip2Memory (or operator new without one), for the
// scratch buffers around the library's calls.
template <typename T>
class Bzip2ScratchAllocator {
 public:
  using value_type = T;
  explicit Bzip2ScratchAllocator(const Bzip2Memory* memory) : memory_(memory) {}
  template <typename U>
  Bzip2ScratchAllocator(const Bzip2ScratchAllocator<U>& other) : memory_(other.memory()) {}

  T* allocate(std::size_t count) {
    if (memory_ == nullptr || !memory_->hooked()) return static_cast<T*>(::operator new(count * sizeof(T)));
    if (count > static_cast<std::size_t>(0x7FFFFFFF) / sizeof(T)) throw std::bad_alloc();
    void* block = memory_->allocate(memory_->opaque, static_cast<int>(count), static_cast<int>(sizeof(T)));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t) {
    if (memory_ == nullptr || !memory_->hooked()) {
      ::operator delete(block);
    } else {
      memory_->release(memory_->opaque, block);
    }
  }
  const Bzip2Memory* memory() const { return memory_; }
  friend bool operator==(const Bzip2ScratchAllocator& a, const Bzip2ScratchAllocator& b) {
    return a.memory_ == b.memory_;
  }
  friend bool operator!=(const Bzip2ScratchAllocator& a, const Bzip2ScratchAllocator& b) { return !(a == b); }

 private:
  const Bzip2Memory* memory_;
};

class Bzip2State {
 public:
  // kDecodeSmall is the library's low-memory decoder (small = 1): the same bytes from
  // about half the memory (1.25 instead of 2 MB for block size 5), at about half the speed.
  enum class Direction { kEncode, kDecode, kDecodeSmall };

  explicit Bzip2State(Direction direction, const Bzip2Memory* memory = nullptr) : direction_(direction) {
    constexpr int kWorkFactor = 30;  // the library's default
    if (memory != nullptr && memory->hooked()) {
      stream_.bzalloc = memory->allocate;
      stream_.bzfree = memory->release;
      stream_.opaque = memory->opaque;
    }
    const int status = direction == Direction::kEncode ? BZ2_bzCompressInit(&stream_, kBzip2BlockSize, 0, kWorkFactor)
                                                       : BZ2_bzDecompressInit(&stream_, 0, direction == Direction::kDecodeSmall);
    if (status == BZ_MEM_ERROR) note_memory_shortage();
    ready_ = status == BZ_OK;
  }
  ~Bzip2State() {
    if (!ready_) return;
    if (direction_ == Direction::kEncode) {
      BZ2_bzCompressEnd(&stream_);
    } else {
      BZ2_bzDecompressEnd(&stream_);
    }
  }
  Bzip2State(const Bzip2State&) = delete;
  Bzip2State& operator=(const Bzip2State&) = delete;

  bool ready() const { return ready_; }
  bz_stream& stream() { return stream_; }

 private:
  bz_stream stream_{};
  Direction direction_;
  bool ready_ = false;
};

}  // namespace webmoat
