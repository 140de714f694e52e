// Decoding one bzip2 stream (bzip2_blocks.h) block by block on several threads. It gives
// exactly the bytes of the sequential decoder, or declines instead of guessing: the
// caller then runs the sequential decoder, which gives the same text or the same error.
// It uses as many threads as it is given, the calling thread included
// (helper_threads.h); no helper works on a block once it returns.
// Portable (no platform header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "filters/bzip2_blocks.h"

namespace webmoat {

class MemoryStream;
class TextSink;
struct Bzip2Memory;

// Told, on any of the decoder's threads but one call at a time, a byte offset below which
// the decoder reads no more of its input: each call's offset is higher than the last.
// The bytes there may be thrown away (their pages returned). Must not throw.
using InputDone = std::function<void(std::size_t offset)>;

// What becomes of a decoded block once the sink has it: kept as a piece of the output,
// or let go once the sink has taken or joined it (core/text_sink.h), for a sink that
// takes up every block; the output then stays empty.
enum class DecodedBlocks { kKeep, kRelease };

struct Bzip2DecodeOptions {
  Bzip2DecodeOptions(unsigned thread_count = 1, TextSink* block_sink = nullptr,
                     DecodedBlocks kept = DecodedBlocks::kKeep, const Bzip2Memory* decoder_scratch = nullptr)
      : threads(thread_count), sink(block_sink), blocks(kept), scratch(decoder_scratch) {}

  unsigned threads = 1;  // the calling thread's included
  // Sees every block: take() on the thread that decoded it, join() in order on the
  // calling thread while later blocks may still decode. It may have seen some of the
  // blocks when the decode declines. The caller's; it must outlive the call.
  TextSink* sink = nullptr;
  DecodedBlocks blocks = DecodedBlocks::kKeep;  // kRelease only with a sink
  // The decoders' scratch (it must outlive the call); the decoded blocks never come from it.
  const Bzip2Memory* scratch = nullptr;
  // Learns which bytes of the input are done with as the blocks are taken up; once the
  // caller has thrown any away, a decline means the sequential decoder must read the
  // input afresh (as it must after kRelease).
  InputDone input_done;
};

// Decodes the first bzip2 stream in `compressed` and appends the decoded bytes to the
// empty stream `out`, one piece per block. False, with `out` still empty, when the
// stream is not a whole, valid stream of at least two blocks, or memory or a thread
// fails: the sequential decoder then decides. Never throws.
bool decode_bzip2_blocks(std::string_view compressed, MemoryStream& out,
                         const Bzip2DecodeOptions& options = Bzip2DecodeOptions()) noexcept;

// Decodes the first bzip2 stream of `compressed`, of any number of blocks, on the
// calling thread with the block decoder, into the empty stream `out`, a piece a block:
// for a stream whose few blocks hold long runs (a patch's difference block), which
// the block decoder expands far quicker than libbzip2. False, with nothing written,
// when the stream is not whole and valid, a block is not one the block decoder takes,
// the text would pass `limit` bytes (found before each block's text is made) or
// memory fails: libbzip2 then decides. Never throws.
bool decode_bzip2_stream_at_once(std::string_view compressed, std::uint64_t limit, MemoryStream& out) noexcept;

}  // namespace webmoat
