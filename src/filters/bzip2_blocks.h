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
// (bzip2_block_decoder.h), or its text encoded by libbzip2 as a stream of one block on
// any thread; the encoded blocks then join back bit for bit.
//
// Both operations give exactly the bytes of the sequential filters, or report failure
// instead of guessing: the caller then runs the sequential filter, which gives the same
// result or the same error. They use as many threads as they are given, the calling
// thread included (helper_threads.h); no helper works on a block once they return.
// Portable (no platform header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace webmoat {

class MemoryStream;
struct Bzip2Memory;

// Threads a filter may use for one bzip2 stream: the processors this process may run
// on, at most four, so that a feed load does not take every core of the host.
unsigned bzip2_threads();

// Sees each decoded block, in order, on the thread that called the decoder, while later
// blocks may still be decoding: the block's bytes (which stay where they are when they
// become a piece of the output) and the number of blocks in the stream. Must not throw.
using BlockObserver = std::function<void(std::string_view block, std::size_t blocks)>;

// Sees each decoded block on the decoder thread that decoded it, at once, before the
// observer does: the block, its number and the number of blocks. Runs on several
// threads at once, for blocks in any order. True when it has taken up all that it and
// the observer need of the block: with kRelease the block then goes at once, and the
// observer sees it empty. Must not throw.
using BlockWorker = std::function<bool(std::string_view block, std::size_t index, std::size_t blocks)>;

// Told, on any of the decoder's threads but one call at a time, a byte offset below which
// the decoder reads no more of its input: each call's offset is higher than the last.
// The bytes there may be thrown away (their pages returned). Must not throw.
using InputDone = std::function<void(std::size_t offset)>;

// Decodes the first bzip2 stream in `compressed` on `threads` threads (1 works too) and
// appends the decoded bytes to the empty stream `out`, one piece per block. False, with
// `out` still empty, when the stream is not a whole, valid stream of at least two
// blocks, or memory or a thread fails: the sequential decoder then decides. An
// observer, when given, may have seen some of the blocks by then. The decoders' scratch
// comes from `scratch` when given (it must outlive the call); the decoded blocks never
// do. With `input_done`, the caller learns which bytes of `compressed` are done with as
// the blocks are taken up; once it has thrown any away, a false here means that the
// sequential decoder must read the input afresh. With kRelease, each block is let go
// once the observer has seen it, and `out` stays empty: for an observer that takes up
// every block (and, as above, a false means the input must be read afresh). A worker,
// when given, sees each block first, on the thread that decoded it, and may have seen
// some of them when this fails. Never throws.
enum class ObservedBlocks { kKeep, kRelease };
bool decode_bzip2_blocks(std::string_view compressed, MemoryStream& out, unsigned threads,
                         const BlockObserver& observer = nullptr, const Bzip2Memory* scratch = nullptr,
                         const InputDone& input_done = nullptr, ObservedBlocks observed = ObservedBlocks::kKeep,
                         const BlockWorker& worker = nullptr) noexcept;

// Takes the bytes of an encoded stream, in order, on the thread that called the encoder,
// while later blocks may still be encoding. False refuses them and stops the encoding.
using EncodedBytes = std::function<bool(std::string&& bytes)>;

// Decodes the first bzip2 stream of `compressed`, of any number of blocks, on the
// calling thread with the block decoder, into the empty stream `out`, a piece a block:
// for a stream whose few blocks hold long runs (a patch's difference block), which
// the block decoder expands far quicker than libbzip2. False, with nothing written,
// when the stream is not whole and valid, a block is not one the block decoder takes,
// the text would pass `limit` bytes (found before each block's text is made) or
// memory fails: libbzip2 then decides. Never throws.
bool decode_bzip2_stream_at_once(std::string_view compressed, std::uint64_t limit, MemoryStream& out) noexcept;

// Encodes the bytes of `pieces`, taken as one text, into one bzip2 stream of block size
// 5: byte for byte what Compress writes when it reads the same bytes from an in-memory
// stream in requests of `request` bytes. One thread finds where the blocks end while
// the others encode the blocks found so far; the calling thread, between blocks of its
// own, joins the encoded blocks in order and hands the stream to `sink` as it grows. False
// for an empty text (a stream without blocks), when memory fails and when the sink
// refuses bytes; the sink may have taken some of the stream by then. Never throws.
bool encode_bzip2_blocks(const std::vector<std::string_view>& pieces, std::size_t request, unsigned threads,
                         const EncodedBytes& sink) noexcept;
// The same, the whole stream in `out` (left as it was on failure).
bool encode_bzip2_blocks(const std::vector<std::string_view>& pieces, std::size_t request, unsigned threads,
                         std::string& out) noexcept;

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
