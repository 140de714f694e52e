#include "filters/bzip2_stream.h"

#include <algorithm>

#include "filters/bzip2_state.h"

namespace webmoat {
namespace {

constexpr std::size_t kMaxBuffer = 4096;

}  // namespace

bool decode_bzip2_stream(ByteSource& source, ByteSink& destination, std::size_t buffer_size, FilterFailure& failure,
                         std::uint64_t limit) noexcept {
  buffer_size = std::clamp<std::size_t>(buffer_size, 1, kMaxBuffer);
  char input[kMaxBuffer];
  char output[kMaxBuffer];
  Bzip2State decoder(Bzip2State::Direction::kDecode);
  if (!decoder.ready()) return fail(failure, L"BZ2_bzDecompressInit failed");
  bz_stream& stream = decoder.stream();

  int status = BZ_OK;
  std::uint64_t decoded = 0;
  do {
    if (!source.at_end() && stream.avail_in == 0) {
      const std::size_t delivered = source.read(input, buffer_size);
      if (delivered == 0 && !source.at_end()) return fail(failure, L"read error");  // not the end
      stream.next_in = input;
      stream.avail_in = static_cast<unsigned int>(delivered);
    }
    const bool had_input = stream.avail_in > 0;
    stream.next_out = output;
    stream.avail_out = static_cast<unsigned int>(buffer_size);
    status = BZ2_bzDecompress(&stream);
    const std::size_t produced = buffer_size - stream.avail_out;
    decoded += produced;
    if (decoded > limit) return fail(failure, L"decodes past the bound");
    if (produced > 0 && !destination.write(output, produced)) return fail(failure, kBzip2OutputRefused);
    // Nothing came out and nothing was left to go in: the input ended inside the
    // stream. Waiting for more would never end.
    if (produced == 0 && !had_input) break;
  } while (status == BZ_OK);
  if (status == BZ_MEM_ERROR) note_memory_shortage();
  if (status == BZ_STREAM_END) return true;
  if (status == BZ_OK) return fail(failure, L"input ends inside the stream");
  return fail(failure, L"BZ2_bzDecompress", FilterFailure::Code::kBzip2, status);
}

bool read_bzip2_block(ByteSource& source, ByteSink& destination, FilterFailure& failure) noexcept {
  return decode_bzip2_stream(source, destination, 1024, failure);
}

}  // namespace webmoat
