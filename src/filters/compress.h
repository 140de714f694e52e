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
  // False on a read error or a library error.
  bool filter() override;
  const wchar_t* name() const override { return L"Compress"; }
};

class Decompress final : public StreamFilter {
 public:
  Decompress(StreamFilter* upstream, ByteSource* input) : StreamFilter(upstream, input) {}

  // Shows each block to `observer` as the block decoder makes it, in order, while later
  // blocks still decode (bzip2_blocks.h). Blocks the sequential decoder makes are not
  // shown: compare the output with what the observer saw.
  void observe_blocks(BlockObserver observer) { observer_ = std::move(observer); }
  // Shows each block first to `worker`, on the thread that decoded it (bzip2_blocks.h).
  void work_on_blocks(BlockWorker worker) { worker_ = std::move(worker); }
  // Takes the decoders' scratch from `scratch`, which must outlive run().
  void take_scratch_from(const Bzip2Memory* scratch) { scratch_ = scratch; }
  // After a run that returned 0: whether the block decoder made the output, so that the
  // observer saw all of it, every block in order.
  bool decoded_in_blocks() const { return decoded_in_blocks_; }

 private:
  // True when the first bzip2 stream ended properly.
  bool filter() override;
  const wchar_t* name() const override { return L"Decompress"; }

  BlockObserver observer_;
  BlockWorker worker_;
  const Bzip2Memory* scratch_ = nullptr;
  bool decoded_in_blocks_ = false;
};

}  // namespace webmoat
