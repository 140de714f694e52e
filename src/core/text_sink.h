// TextSink: where a decoded database text goes, a block at a time, while later blocks
// still decode. The feed file's decoder hands every block of the text to one sink: the
// table builder, the text's digest, or a sink that passes each block to several. The
// decoder never says how a block was made; the sink never knows the file format.
//
// A block may reach a sink twice: first take() on the thread that decoded it (several
// threads at once, blocks in any order), then join() for every block in order on the
// thread that called the decoder. A decoder that makes one block at a time on its own
// thread calls take() and join() in turn. take() answers whether the sink has taken up
// all it needs of the block: the decoder may then let the block go at once, and join()
// sees it empty. A sink that gave up (failed()) takes nothing more; the decoder keeps
// decoding, and the caller decides what the text is still good for.
// Portable (no platform header). Must not throw.
#pragma once

#include <cstddef>
#include <string_view>

namespace webmoat {

class TextSink {
 public:
  virtual ~TextSink() = default;

  // Block `index` of `blocks` (the number of blocks in the text, when the decoder knows
  // it ahead; 0 when it does not), on the thread that decoded it. True when the sink
  // needs nothing more of its bytes. The default takes nothing.
  virtual bool take(std::string_view /*block*/, std::size_t /*index*/, std::size_t /*blocks*/) noexcept {
    return false;
  }
  // Every block in order, on the decoder's calling thread: its bytes, or empty when
  // take() answered true and the block went.
  virtual void join(std::string_view block, std::size_t index, std::size_t blocks) noexcept = 0;
  // Whether the sink gave up on the text (no memory, a line past its bound). Any thread.
  virtual bool failed() const noexcept = 0;
};

}  // namespace webmoat
