// Compress: turns its input into one bzip2 stream (block size 5, so every output starts
// with "BZh5"). Decompress: turns one bzip2 stream back into bytes, stopping at the end
// of the first stream; an empty, truncated or damaged input fails.
// Both are StreamFilter stages (see stream_filter.h); Decompress may hold an observer of
// its blocks. Portable.
#pragma once

#include <cstdint>
#include <utility>

#include "filters/bzip2_blocks.h"
#include "filters/stream_filter.h"

namespace webmoat {

class Compress final : public StreamFilter {
 public:
  Compress(StreamFilter* upstream, ByteSource* input) : StreamFilter(upstream, input) {}

 private:
  // 0, or -1 on a read error or a library error.
  std::int32_t filter() override;
};

class Decompress final : public StreamFilter {
 public:
  Decompress(StreamFilter* upstream, ByteSource* input) : StreamFilter(upstream, input) {}

  // Shows each block to `observer` as the block decoder makes it, in order, while later
  // blocks still decode (bzip2_blocks.h). Blocks the sequential decoder makes are not
  // shown: compare the output with what the observer saw.
  void observe_blocks(BlockObserver observer) { observer_ = std::move(observer); }
  // After a run that returned 0: whether the block decoder made the output, so that the
  // observer saw all of it, every block in order.
  bool decoded_in_blocks() const { return decoded_in_blocks_; }

 private:
  // 0 when the first bzip2 stream ended properly, else -1.
  std::int32_t filter() override;

  BlockObserver observer_;
  bool decoded_in_blocks_ = false;
};

}  // namespace webmoat
