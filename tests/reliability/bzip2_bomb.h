// A bzip2 bomb: one valid bzip2 stream of a few kilobytes that decodes to more zero
// bytes than a 32-bit address space holds. Compressing that many zeros takes minutes, so
// the stream is assembled instead: libbzip2 compresses one block's worth of zeros once,
// and that block is repeated bit for bit (blocks are self-contained and not byte
// aligned), followed by the end-of-stream marker and the combined CRC of all blocks.
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <string>

namespace webmoat::test {

// Zeros per block: below what one block of size 9 takes (runs of 255 zeros become 5
// bytes, and a block holds 899,981), so the compressor makes exactly one block.
inline constexpr std::uint64_t kBombBlockZeros = 40'000'000;

class BitWriter {
 public:
  void put(std::uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) put_bit(static_cast<int>((value >> i) & 1));
  }
  void put_bit(int bit) {
    if (used_ % 8 == 0) bytes_.push_back('\0');
    if (bit) bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> (used_ % 8)));
    ++used_;
  }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
  std::uint64_t used_ = 0;
};

inline int bit_at(const std::string& bytes, std::uint64_t index) {
  return (static_cast<unsigned char>(bytes[index / 8]) >> (7 - index % 8)) & 1;
}

inline std::uint64_t bits_at(const std::string& bytes, std::uint64_t index, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 1 | static_cast<std::uint64_t>(bit_at(bytes, index + i));
  return value;
}

// One stream of kBombBlockZeros zeros, compressed with block size 9. Empty on failure.
inline std::string one_block_of_zeros() {
  bz_stream stream{};
  if (BZ2_bzCompressInit(&stream, 9, 0, 30) != BZ_OK) return std::string();
  static char zeros[1 << 20];
  char out[1 << 16];
  std::string compressed;
  std::uint64_t left = kBombBlockZeros;
  int status = BZ_RUN_OK;
  while (status == BZ_RUN_OK || status == BZ_FINISH_OK) {
    if (stream.avail_in == 0 && left > 0) {
      const std::uint64_t chunk = left < sizeof zeros ? left : sizeof zeros;
      stream.next_in = zeros;
      stream.avail_in = static_cast<unsigned int>(chunk);
      left -= chunk;
    }
    stream.next_out = out;
    stream.avail_out = sizeof out;
    status = BZ2_bzCompress(&stream, left == 0 && stream.avail_in == 0 ? BZ_FINISH : BZ_RUN);
    compressed.append(out, sizeof out - stream.avail_out);
  }
  BZ2_bzCompressEnd(&stream);
  return status == BZ_STREAM_END ? compressed : std::string();
}

// A stream that decodes to at least `expanded` zero bytes (in whole blocks). Empty on
// failure.
//   stream = "BZh9", blocks (each: 48-bit magic 0x314159265359, 32-bit block CRC, ...),
//            48-bit end marker 0x177245385090, 32-bit combined CRC, zero bits to a byte
inline std::string make_bzip2_bomb(std::uint64_t expanded) {
  const std::string single = one_block_of_zeros();
  if (single.size() < 4 + 10 + 10) return std::string();
  const std::uint64_t total = single.size() * 8;
  const std::uint64_t block_start = 32;
  const std::uint32_t block_crc = static_cast<std::uint32_t>(bits_at(single, block_start + 48, 32));
  std::uint64_t block_end = 0;
  for (int padding = 0; padding < 8 && block_end == 0; ++padding) {
    const std::uint64_t marker = total - padding - 80;
    if (bits_at(single, marker, 48) == 0x177245385090ull && bits_at(single, marker + 48, 32) == block_crc)
      block_end = marker;
  }
  if (block_end == 0) return std::string();

  const std::uint64_t blocks = (expanded + kBombBlockZeros - 1) / kBombBlockZeros;
  BitWriter writer;
  for (const char c : std::string("BZh9")) writer.put(static_cast<unsigned char>(c), 8);
  std::uint32_t combined = 0;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    for (std::uint64_t i = block_start; i < block_end; ++i) writer.put_bit(bit_at(single, i));
    combined = ((combined << 1) | (combined >> 31)) ^ block_crc;
  }
  writer.put(0x177245385090ull, 48);
  writer.put(combined, 32);
  return writer.take();
}

}  // namespace webmoat::test
