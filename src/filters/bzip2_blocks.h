// The block structure of a bzip2 stream, for coding its blocks on several threads.
//
// A stream is the four bytes "BZh" + block-size digit, then its blocks, then a trailer;
// after the first four bytes everything is a sequence of bits, most significant bit of
// each byte first, with no byte alignment:
//   block    48-bit magic 0x314159265359, 32-bit CRC of the block's bytes, the coded block
//   trailer  48-bit magic 0x177245385090, 32-bit combined CRC, zero bits to a byte end
// The combined CRC folds the block CRCs in order: crc = rotate_left(crc, 1) ^ block_crc.
// Every block is coded on its own (the run-length, Burrows-Wheeler and Huffman stages
// all start afresh), so a block can be decoded on any thread straight from the stream
// (bzip2_parallel_decoder.h), or its text encoded by libbzip2 as a stream of one block
// on any thread (bzip2_parallel_encoder.h); the encoded blocks then join back bit for bit.
// This header holds what both need: the bit format and the threads they may use.
// Portable (no platform header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace webmoat {

// At most this many threads code one stream.
inline constexpr unsigned kBzip2MaxThreads = 4;

// Threads a filter may use for one bzip2 stream: the processors this process may run
// on, at most kBzip2MaxThreads, so that a feed load does not take every core of the host.
unsigned bzip2_threads();

namespace bzip2_bits {

inline constexpr std::uint64_t kBlockMagic = 0x314159265359ULL;
inline constexpr std::uint64_t kEndMagic = 0x177245385090ULL;
inline constexpr unsigned kMagicBits = 48;
inline constexpr unsigned kCrcBits = 32;
inline constexpr std::uint64_t kHeaderBits = 32;

// `count` (at most 57) bits from bit `position` of `bytes`; bits past the end read as 0.
inline std::uint64_t read(std::string_view bytes, std::uint64_t position, unsigned count) {
  const std::size_t first = static_cast<std::size_t>(position / 8);
  std::uint64_t window = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = first + i;
    window = (window << 8) | (at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0u);
  }
  return (window << (position % 8)) >> (64 - count);
}

inline std::uint32_t fold_crc(std::uint32_t combined, std::uint32_t block_crc) {
  return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

// Appends bits to a byte string, most significant bit first.
template <typename Bytes>
class BasicWriter {
 public:
  explicit BasicWriter(Bytes& out) : out_(out) {}

  void put(std::uint64_t value, unsigned count) {  // count at most 32
    buffer_ = (buffer_ << count) | (value & ((std::uint64_t{1} << count) - 1));
    live_ += count;
    while (live_ >= 8) {
      live_ -= 8;
      out_.push_back(static_cast<char>(buffer_ >> live_));
    }
  }
  // `count` bits of `bytes` from bit `from` on.
  void put_bits(std::string_view bytes, std::uint64_t from, std::uint64_t count) {
    for (; count >= 32; from += 32, count -= 32) put(read(bytes, from, 32), 32);
    if (count > 0) put(read(bytes, from, static_cast<unsigned>(count)), static_cast<unsigned>(count));
  }
  // Zero bits up to the end of the last byte.
  void finish() {
    if (live_ > 0) put(0, 8 - live_);
  }

 private:
  Bytes& out_;
  std::uint64_t buffer_ = 0;
  unsigned live_ = 0;
};
using Writer = BasicWriter<std::string>;

}  // namespace bzip2_bits
}  // namespace webmoat
