// The one owner of a libbzip2 coding state, for the sequential filters and the block
// coder alike: set up in the constructor with the library's default allocation, ended in
// the destructor. Every encoder uses block size 5 and the library's default work factor,
// so that the block coder writes exactly the bytes of Compress. One thread.
// Portable (no platform header).
#pragma once

#include <bzlib.h>

#include "core/memory_guard.h"

namespace webmoat {

inline constexpr int kBzip2BlockSize = 5;  // 500,000-byte blocks: every stream starts "BZh5"

class Bzip2State {
 public:
  // kDecodeSmall is the library's low-memory decoder (small = 1): the same bytes from
  // about half the memory (1.25 instead of 2 MB for block size 5), at about half the speed.
  enum class Direction { kEncode, kDecode, kDecodeSmall };

  explicit Bzip2State(Direction direction) : direction_(direction) {
    constexpr int kWorkFactor = 30;  // the library's default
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
