// Patch: the stage that applies a BSDIFF40 patch (bspatch.h). Its input (from its
// upstream) is the old data; its patch stream, set by the creator before the chain runs
// and kept alive until it has run, holds the whole patch from its first byte. The new
// data lands in the output buffer in one piece, or nothing does.
// In-memory inputs (a MemoryStream, such as another stage's output) are used in place,
// joined into one block first if they are in pieces; other sources are read whole into
// memory. Portable.
#pragma once

#include <cstdint>

#include "filters/stream_filter.h"

namespace webmoat {

class Patch final : public StreamFilter {
 public:
  Patch(StreamFilter* upstream, ByteSource* input, ByteSource* patch_stream = nullptr)
      : StreamFilter(upstream, input), patch_stream_(patch_stream) {}

  void set_patch_stream(ByteSource* patch_stream) { patch_stream_ = patch_stream; }
  ByteSource* patch_stream() const { return patch_stream_; }

 private:
  // apply_patch's answer and reason; false also when no patch stream is set or a
  // stream does not read to its end.
  bool filter() override;
  const wchar_t* name() const override { return L"Patch"; }

  ByteSource* patch_stream_;
};

}  // namespace webmoat
