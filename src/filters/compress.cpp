#include "filters/compress.h"

#include <string>
#include <utility>

#include "filters/bzip2_blocks.h"
#include "filters/bzip2_parallel_decoder.h"
#include "filters/bzip2_parallel_encoder.h"
#include "filters/bzip2_state.h"
#include "filters/bzip2_stream.h"

namespace webmoat {
namespace {

constexpr std::size_t kBufferSize = 4096;
// Below this, a stream has one or two blocks and threads gain nothing.
constexpr std::size_t kParallelMinimum = 1000000;

}  // namespace

// An in-memory input of some size is encoded block by block on several threads, with
// the same result; anything else, or a failure there, goes through the loop below.
// Input is read only once the library has taken all of the pending chunk; the chunk
// that brings end-of-data goes in with BZ_FINISH directly.
bool Compress::filter() {
  MemoryStream* memory = input()->memory();
  const unsigned threads = bzip2_threads();
  if (memory != nullptr && memory->read_position() == 0 && memory->size() >= kParallelMinimum && threads > 1) {
    std::string encoded;
    if (encode_bzip2_blocks(memory->pieces(), kBufferSize, threads, encoded)) {
      memory->skip_to_end();
      return output().adopt(std::move(encoded)) || fail(L"output refused");
    }
  }

  char in[kBufferSize];
  char out[kBufferSize];
  Bzip2State encoder(Bzip2State::Direction::kEncode);
  if (!encoder.ready()) return fail(L"BZ2_bzCompressInit failed");
  bz_stream& stream = encoder.stream();
  ByteSource& source = *input();

  int status = BZ_RUN_OK;
  while (status == BZ_RUN_OK || status == BZ_FINISH_OK) {
    if (!source.at_end() && stream.avail_in == 0) {
      const std::size_t delivered = source.read(in, kBufferSize);
      if (delivered == 0 && !source.at_end()) return fail(L"read error");
      stream.next_in = in;
      stream.avail_in = static_cast<unsigned int>(delivered);
    }
    stream.next_out = out;
    stream.avail_out = kBufferSize;
    status = BZ2_bzCompress(&stream, source.at_end() ? BZ_FINISH : BZ_RUN);
    const std::size_t produced = kBufferSize - stream.avail_out;
    if (produced > 0 && !output().write(out, produced)) return fail(L"output refused");
  }
  return status == BZ_STREAM_END || fail(L"BZ2_bzCompress", FilterFailure::Code::kBzip2, status);
}

// An in-memory input of some size is decoded block by block on several threads; the
// sequential decoder takes everything else, and every stream that fails there, so
// errors are always its errors.
bool Decompress::filter() {
  MemoryStream* memory = input()->memory();
  const unsigned threads = bzip2_threads();
  if (memory != nullptr && memory->read_position() == 0 && memory->contiguous() &&
      memory->size() >= kParallelMinimum / 8 && threads > 1 &&
      decode_bzip2_blocks(memory->view(), output(), {threads, sink_, DecodedBlocks::kKeep, scratch_})) {
    decoded_in_blocks_ = true;
    return true;
  }
  FilterFailure failure;
  return decode_bzip2_stream(*input(), output(), kBufferSize, failure, kMaxDecodedSize, scratch_) || fail(failure);
}

}  // namespace webmoat
