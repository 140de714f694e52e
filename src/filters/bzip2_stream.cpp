#include "filters/bzip2_stream.h"

#include <algorithm>

#include "filters/bzip2_state.h"

namespace webmoat {
namespace {

constexpr std::size_t kMaxBuffer = 4096;

// Runs `decoder` over the stream until it ends or fails; `input` holds `pending` bytes
// that it has not taken yet. `reads` counts the further reads from `source`. Answers the
// library's last status, or kStopped, with the reason in `failure`, when a read, the
// destination or the bound stopped it.
constexpr int kStopped = -100;

int run_decoder(Bzip2State& decoder, ByteSource& source, ByteSink& destination, std::size_t buffer_size,
                std::uint64_t limit, char* input, std::size_t pending, int& reads, FilterFailure& failure) {
  const auto stop = [&](const wchar_t* reason) {
    fail(failure, reason);
    return kStopped;
  };
  char output[kMaxBuffer];
  bz_stream& stream = decoder.stream();
  stream.next_in = input;
  stream.avail_in = static_cast<unsigned int>(pending);
  int status = BZ_OK;
  std::uint64_t decoded = 0;
  do {
    if (!source.at_end() && stream.avail_in == 0) {
      const std::size_t delivered = source.read(input, buffer_size);
      ++reads;
      if (delivered == 0 && !source.at_end()) return stop(L"read error");  // not the end
      stream.next_in = input;
      stream.avail_in = static_cast<unsigned int>(delivered);
    }
    const bool had_input = stream.avail_in > 0;
    stream.next_out = output;
    stream.avail_out = static_cast<unsigned int>(buffer_size);
    status = BZ2_bzDecompress(&stream);
    const std::size_t produced = buffer_size - stream.avail_out;
    decoded += produced;
    if (decoded > limit) return stop(L"decodes past the bound");
    if (produced > 0 && !destination.write(output, produced)) return stop(kBzip2OutputRefused);
    // Nothing came out and nothing was left to go in: the input ended inside the
    // stream. Waiting for more would never end.
    if (produced == 0 && !had_input) break;
  } while (status == BZ_OK);
  return status;
}

}  // namespace

// A decoder with no room for its block array says so (BZ_MEM_ERROR) as it reads the
// stream's header, before any output. The low-memory decoder then starts again from the
// first read, which is still in the buffer when nothing else was read: a host short of
// address space still loads its feed, with the same bytes.
bool decode_bzip2_stream(ByteSource& source, ByteSink& destination, std::size_t buffer_size, FilterFailure& failure,
                         std::uint64_t limit, const Bzip2Memory* scratch) noexcept {
  buffer_size = std::clamp<std::size_t>(buffer_size, 1, kMaxBuffer);
  char input[kMaxBuffer];
  const std::size_t first_read = source.read(input, buffer_size);
  if (first_read == 0 && !source.at_end()) return fail(failure, L"read error");  // not the end
  int reads = 0;  // after the first
  int status = BZ_MEM_ERROR;
  for (const auto direction : {Bzip2State::Direction::kDecode, Bzip2State::Direction::kDecodeSmall}) {
    if (status != BZ_MEM_ERROR || reads != 0) break;
    Bzip2State decoder(direction, scratch);
    if (!decoder.ready()) return fail(failure, L"BZ2_bzDecompressInit failed");
    status = run_decoder(decoder, source, destination, buffer_size, limit, input, first_read, reads, failure);
  }
  if (status == BZ_MEM_ERROR) note_memory_shortage();
  if (status == BZ_STREAM_END) return true;
  if (status == kStopped) return false;
  if (status == BZ_OK) return fail(failure, L"input ends inside the stream");
  return fail(failure, L"BZ2_bzDecompress", FilterFailure::Code::kBzip2, status);
}

bool read_bzip2_block(ByteSource& source, ByteSink& destination, FilterFailure& failure) noexcept {
  return decode_bzip2_stream(source, destination, 1024, failure);
}

}  // namespace webmoat
