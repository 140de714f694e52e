#include "filters/bzip2_stream.h"

#include <bzlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "filters/bzip2_blocks.h"
#include "filters/helper_threads.h"
#include "filters/memory_stream.h"

namespace webmoat {
namespace {

constexpr std::size_t kMaxBuffer = 4096;
constexpr std::uint64_t kMaskedMagic = (std::uint64_t{1} << bzip2_bits::kMagicBits) - 1;

// A decompression state with the library's default allocation; ended on destruction.
class Bzip2Decoder {
 public:
  Bzip2Decoder() { ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK; }
  ~Bzip2Decoder() {
    if (ready_) BZ2_bzDecompressEnd(&stream_);
  }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  bool ready() const { return ready_; }
  bz_stream& stream() { return stream_; }

 private:
  bz_stream stream_{};
  bool ready_ = false;
};

// One block of a stream, in bits: from its magic up to the next block's magic or the
// trailer's.
struct BlockSpan {
  std::uint64_t begin;
  std::uint64_t end;
};

// The blocks of the first stream in `bytes` and the position of its trailer. Block magics
// are looked for at every bit position; one can also turn up by chance inside a block's
// coded bits, and then the two halves fail to decode or fail their CRC, which sends the
// caller to the sequential decoder. False for a wrong header, a first block that does
// not follow it, or no trailer.
bool find_blocks(std::string_view bytes, std::vector<BlockSpan>& blocks, std::uint64_t& trailer) {
  using namespace bzip2_bits;
  if (bytes.size() < 14 || bytes.substr(0, 3) != "BZh" || bytes[3] < '1' || bytes[3] > '9') return false;
  // A magic that starts at bit 8 * i + shift fills the byte at i + 1 with its bits
  // 8 - shift to 15 - shift: a table over that byte finds the few positions worth testing.
  std::uint16_t candidates[256] = {};
  for (unsigned shift = 0; shift < 8; ++shift) {
    candidates[(kBlockMagic >> (32 + shift)) & 0xFF] |= static_cast<std::uint16_t>(1u << shift);
    candidates[(kEndMagic >> (32 + shift)) & 0xFF] |= static_cast<std::uint16_t>(1u << (8 + shift));
  }
  const std::uint64_t total = std::uint64_t{8} * bytes.size();
  for (std::size_t i = 3; i + 1 < bytes.size(); ++i) {
    const unsigned mask = candidates[static_cast<unsigned char>(bytes[i + 1])];
    if (mask == 0) continue;
    for (unsigned shift = 0; shift < 8; ++shift) {
      if ((mask & (0x101u << shift)) == 0) continue;
      const std::uint64_t position = std::uint64_t{8} * i + shift;
      if (position < kHeaderBits || position + kMagicBits + kCrcBits > total) continue;
      const std::uint64_t value = read(bytes, position, kMagicBits) & kMaskedMagic;
      if (value == kBlockMagic) {
        if (blocks.empty() && position != kHeaderBits) return false;
        if (!blocks.empty()) blocks.back().end = position;
        blocks.push_back({position, 0});
      } else if (value == kEndMagic) {
        if (blocks.empty()) return false;
        blocks.back().end = position;
        trailer = position;
        return true;
      }
    }
  }
  return false;
}

// Decodes one block, wrapped as a stream of its own: the header, the block's bits, and
// a trailer whose combined CRC is the block's own.
bool decode_block(std::string_view compressed, const BlockSpan& span, std::string& decoded) {
  using namespace bzip2_bits;
  std::string wrapped;
  wrapped.reserve(static_cast<std::size_t>((span.end - span.begin) / 8 + 16));
  wrapped.append(compressed.substr(0, 4));
  Writer writer(wrapped);
  writer.put_bits(compressed, span.begin, span.end - span.begin);
  writer.put(kEndMagic >> 16, 32);
  writer.put(kEndMagic & 0xFFFF, 16);
  writer.put(read(compressed, span.begin + kMagicBits, kCrcBits), kCrcBits);
  writer.finish();

  Bzip2Decoder decoder;
  if (!decoder.ready()) return false;
  bz_stream& stream = decoder.stream();
  stream.next_in = &wrapped[0];
  stream.avail_in = static_cast<unsigned int>(wrapped.size());
  // Room for a full block; runs of one byte can make a block's text longer.
  decoded.resize(static_cast<std::size_t>(compressed[3] - '0') * 100000 + 50000);
  std::size_t produced = 0;
  for (;;) {
    stream.next_out = &decoded[produced];
    stream.avail_out = static_cast<unsigned int>(decoded.size() - produced);
    const int status = BZ2_bzDecompress(&stream);
    produced = decoded.size() - stream.avail_out;
    if (status == BZ_STREAM_END) break;
    if (status != BZ_OK || (stream.avail_in == 0 && stream.avail_out > 0)) return false;
    if (stream.avail_out == 0) decoded.resize(decoded.size() * 2);
  }
  decoded.resize(produced);
  if (decoded.capacity() - produced > produced / 8) decoded.shrink_to_fit();  // the table keeps these bytes
  return true;
}

// The blocks of one stream, each decoded by whichever thread takes it.
class BlockDecoding final : public SharedTasks {
 public:
  BlockDecoding(std::string_view compressed, std::vector<BlockSpan> blocks)
      : SharedTasks(blocks.size()), compressed_(compressed), blocks_(std::move(blocks)), decoded_(count()) {}

  std::vector<std::string>& decoded() { return decoded_; }

 private:
  // The same bound on the decoded size as the sequential decoder: past it the work stops
  // and the sequential decoder reports the failure.
  bool run_task(std::size_t i) override {
    if (total_.load() > kMaxDecodedSize) return false;
    if (!decode_block(compressed_, blocks_[i], decoded_[i])) return false;
    return (total_ += decoded_[i].size()) <= kMaxDecodedSize;
  }

  const std::string_view compressed_;  // the caller's bytes, which outlive every task
  const std::vector<BlockSpan> blocks_;
  std::vector<std::string> decoded_;
  std::atomic<std::uint64_t> total_{0};
};

}  // namespace

bool decode_bzip2_blocks(std::string_view compressed, MemoryStream& out, unsigned threads) noexcept {
  using namespace bzip2_bits;
  try {
    std::vector<BlockSpan> blocks;
    std::uint64_t trailer = 0;
    if (!find_blocks(compressed, blocks, trailer) || blocks.size() < 2) return false;
    std::uint32_t combined = 0;
    for (const BlockSpan& span : blocks) {
      combined = fold_crc(combined, static_cast<std::uint32_t>(read(compressed, span.begin + kMagicBits, kCrcBits)));
    }
    if (combined != read(compressed, trailer + kMagicBits, kCrcBits)) return false;

    const auto decoding = std::make_shared<BlockDecoding>(compressed, std::move(blocks));
    if (!SharedTasks::run(decoding, threads)) return false;
    MemoryStream text;
    for (std::string& block : decoding->decoded()) {
      if (!text.adopt(std::move(block))) return false;
    }
    return out.share(text);  // `out` is empty: it takes the pieces over as they are
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

std::int32_t decode_bzip2_stream(ByteSource& source, ByteSink& destination, std::size_t buffer_size,
                                 std::uint64_t limit) noexcept {
  buffer_size = std::clamp<std::size_t>(buffer_size, 1, kMaxBuffer);
  char input[kMaxBuffer];
  char output[kMaxBuffer];
  Bzip2Decoder decoder;
  if (!decoder.ready()) return -1;
  bz_stream& stream = decoder.stream();

  int status = BZ_OK;
  std::uint64_t decoded = 0;
  do {
    if (!source.at_end() && stream.avail_in == 0) {
      const std::size_t delivered = source.read(input, buffer_size);
      if (delivered == 0 && !source.at_end()) break;  // a read error, not the end
      stream.next_in = input;
      stream.avail_in = static_cast<unsigned int>(delivered);
    }
    const bool had_input = stream.avail_in > 0;
    stream.next_out = output;
    stream.avail_out = static_cast<unsigned int>(buffer_size);
    status = BZ2_bzDecompress(&stream);
    const std::size_t produced = buffer_size - stream.avail_out;
    decoded += produced;
    if (decoded > limit) return -1;
    if (produced > 0 && !destination.write(output, produced)) return -1;
    // Nothing came out and nothing was left to go in: the input ended inside the
    // stream. Waiting for more would never end.
    if (produced == 0 && !had_input) break;
  } while (status == BZ_OK);
  return status == BZ_STREAM_END ? 0 : -1;
}

std::int32_t read_bzip2_block(ByteSource& source, ByteSink& destination) noexcept {
  return decode_bzip2_stream(source, destination, 1024);
}

}  // namespace webmoat
