// Compress: turns its input into one bzip2 stream (block size 5, so every output starts
// with "BZh5"). Decompress: turns one bzip2 stream back into bytes, stopping at the end
// of the first stream; an empty, truncated or damaged input fails.
// Both are StreamFilter stages (see stream_filter.h); Decompress may hand its blocks to a
// sink as it decodes them. Portable.
#pragma once

#include "filters/stream_filter.h"

namespace webmoat {

class TextSink;
struct Bzip2Memory;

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

  // Hands each block to `sink` as the block decoder makes it, while later blocks still
  // decode (bzip2_parallel_decoder.h); the blocks stay in the output. Blocks the
  // sequential decoder makes are not handed over: see decoded_in_blocks(). The sink
  // must outlive run().
  void send_blocks_to(TextSink* sink) { sink_ = sink; }
  // Takes the decoders' scratch from `scratch`, which must outlive run().
  void take_scratch_from(const Bzip2Memory* scratch) { scratch_ = scratch; }
  // After a run that returned 0: whether the block decoder made the output, so that the
  // sink saw all of it, every block in order.
  bool decoded_in_blocks() const { return decoded_in_blocks_; }

 private:
  // True when the first bzip2 stream ended properly.
  bool filter() override;
  const wchar_t* name() const override { return L"Decompress"; }

  TextSink* sink_ = nullptr;
  const Bzip2Memory* scratch_ = nullptr;
  bool decoded_in_blocks_ = false;
};

}  // namespace webmoat
