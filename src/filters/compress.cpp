#include "filters/compress.h"

#include <bzlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filters/bzip2_blocks.h"
#include "filters/bzip2_stream.h"
#include "filters/helper_threads.h"

namespace webmoat {
namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr int kBlockSize = 5;     // 500,000-byte blocks
constexpr int kWorkFactor = 30;   // the library's default
constexpr unsigned kMaxThreads = 4;
// Below this, a stream has one or two blocks and threads gain nothing.
constexpr std::size_t kParallelMinimum = 1000000;

// A compression state with the library's default allocation; ended on destruction.
class Bzip2Encoder {
 public:
  Bzip2Encoder() { ready_ = BZ2_bzCompressInit(&stream_, kBlockSize, 0, kWorkFactor) == BZ_OK; }
  ~Bzip2Encoder() {
    if (ready_) BZ2_bzCompressEnd(&stream_);
  }
  Bzip2Encoder(const Bzip2Encoder&) = delete;
  Bzip2Encoder& operator=(const Bzip2Encoder&) = delete;

  bool ready() const { return ready_; }
  bz_stream& stream() { return stream_; }

 private:
  bz_stream stream_{};
  bool ready_ = false;
};

// --- Encoding block by block --------------------------------------------------------
//
// The library fills a block with the text's first-stage run-length code (a run of 4 to
// 255 equal bytes becomes the 4 bytes and a count, 5 symbols; shorter runs stay as
// they are) and ends the block at the first byte whose arrival brings the block to
// 100000 * block size - 19 symbols: that byte's run opens the next block. The one
// exception is a block filled by the text's very last byte while that byte goes in
// with BZ_FINISH (the text is not a whole number of read requests): the library then
// adds the byte to the full block and ends the stream. Cut at the same bytes, each
// piece of text encodes as a stream of one block whose bits are that block's bits.

constexpr std::uint32_t kBlockSymbols = 100000 * kBlockSize - 19;

// The offsets at which the library starts a new block, after the first.
std::vector<std::uint64_t> plan_blocks(const std::vector<std::string_view>& pieces, std::uint64_t total,
                                       std::size_t request) {
  std::vector<std::uint64_t> starts;
  std::uint32_t symbols = 0;
  unsigned run_byte = 256;  // none yet
  unsigned run_length = 0;
  std::uint64_t offset = 0;
  for (const std::string_view piece : pieces) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(piece.data());
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const unsigned byte = bytes[i];
      if (byte == run_byte && run_length < 255) {
        ++run_length;
        continue;
      }
      if (run_byte < 256) symbols += run_length < 4 ? run_length : 5;
      run_byte = byte;
      run_length = 1;
      if (symbols < kBlockSymbols) continue;
      symbols = 0;
      const std::uint64_t start = offset + i;
      if (start != total - 1 || total % request == 0) starts.push_back(start);
    }
    offset += piece.size();
  }
  return starts;
}

// The bytes [begin, end) of the text as spans of its pieces.
std::vector<std::string_view> slice(const std::vector<std::string_view>& pieces, std::uint64_t begin,
                                    std::uint64_t end) {
  std::vector<std::string_view> spans;
  std::uint64_t offset = 0;
  for (const std::string_view piece : pieces) {
    const std::uint64_t piece_end = offset + piece.size();
    if (piece_end > begin && offset < end && !piece.empty()) {
      const std::uint64_t from = std::max(begin, offset) - offset;
      const std::uint64_t to = std::min(end, piece_end) - offset;
      spans.push_back(piece.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
    }
    offset = piece_end;
    if (offset >= end) break;
  }
  return spans;
}

// One piece of text as a stream of its own: every span but the last goes in with BZ_RUN,
// the last with BZ_FINISH, as the text's last bytes do in Compress.
bool encode_segment(const std::vector<std::string_view>& spans, std::string& encoded) {
  Bzip2Encoder encoder;
  if (!encoder.ready() || spans.empty()) return false;
  bz_stream& stream = encoder.stream();
  char out[kBufferSize];
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const bool last = i + 1 == spans.size();
    stream.next_in = const_cast<char*>(spans[i].data());
    stream.avail_in = static_cast<unsigned int>(spans[i].size());
    int status = BZ_RUN_OK;
    do {
      stream.next_out = out;
      stream.avail_out = kBufferSize;
      status = BZ2_bzCompress(&stream, last ? BZ_FINISH : BZ_RUN);
      encoded.append(out, kBufferSize - stream.avail_out);
      if (status < 0) return false;
    } while (last ? status != BZ_STREAM_END : stream.avail_in > 0);
  }
  return true;
}

// The block of a one-block stream: its first bit is bit 32; its length and CRC. False
// when the stream is not exactly header, one block and trailer.
bool block_of_segment(std::string_view encoded, std::uint64_t& bits, std::uint32_t& crc) {
  using namespace bzip2_bits;
  if (encoded.size() < 24 || encoded.substr(0, 4) != "BZh5") return false;
  if (read(encoded, kHeaderBits, kMagicBits) != kBlockMagic) return false;
  crc = static_cast<std::uint32_t>(read(encoded, kHeaderBits + kMagicBits, kCrcBits));
  const std::uint64_t total = std::uint64_t{8} * encoded.size();
  int matches = 0;
  for (unsigned padding = 0; padding < 8; ++padding) {
    const std::uint64_t trailer = total - padding - kMagicBits - kCrcBits;
    if (read(encoded, trailer, kMagicBits) != kEndMagic) continue;
    // With a single block the combined CRC is the block's CRC.
    if (read(encoded, trailer + kMagicBits, kCrcBits) != crc) continue;
    if (padding > 0 && read(encoded, total - padding, padding) != 0) continue;
    bits = trailer - kHeaderBits;
    ++matches;
  }
  return matches == 1;
}

// The blocks of one text, each encoded as a stream of its own by whichever thread takes it.
class BlockEncoding final : public SharedTasks {
 public:
  BlockEncoding(std::vector<std::string_view> pieces, std::vector<std::uint64_t> bounds)
      : SharedTasks(bounds.size() - 1),
        pieces_(std::move(pieces)),
        bounds_(std::move(bounds)),
        segments_(count()),
        bits_(count()),
        crcs_(count()) {}

  std::string& segment(std::size_t i) { return segments_[i]; }
  std::uint64_t bits(std::size_t i) const { return bits_[i]; }
  std::uint32_t crc(std::size_t i) const { return crcs_[i]; }

 private:
  bool run_task(std::size_t i) override {
    return encode_segment(slice(pieces_, bounds_[i], bounds_[i + 1]), segments_[i]) &&
           block_of_segment(segments_[i], bits_[i], crcs_[i]);
  }

  const std::vector<std::string_view> pieces_;  // views of the caller's text, which outlives every task
  const std::vector<std::uint64_t> bounds_;
  std::vector<std::string> segments_;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint32_t> crcs_;
};

}  // namespace

unsigned bzip2_threads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::clamp(processors, 1u, kMaxThreads);
}

bool encode_bzip2_blocks(const std::vector<std::string_view>& pieces, std::size_t request, unsigned threads,
                         std::string& out) noexcept {
  using namespace bzip2_bits;
  try {
    std::uint64_t total = 0;
    for (const std::string_view piece : pieces) total += piece.size();
    if (total == 0) return false;
    std::vector<std::uint64_t> bounds = plan_blocks(pieces, total, request);
    bounds.insert(bounds.begin(), 0);
    bounds.push_back(total);
    const auto blocks = std::make_shared<BlockEncoding>(pieces, std::move(bounds));
    if (!SharedTasks::run(blocks, threads)) return false;

    std::size_t size = 16;
    for (std::size_t i = 0; i < blocks->count(); ++i) size += blocks->segment(i).size();
    out.clear();
    out.reserve(size);
    out.append("BZh5");
    Writer writer(out);
    std::uint32_t combined = 0;
    for (std::size_t i = 0; i < blocks->count(); ++i) {
      writer.put_bits(blocks->segment(i), kHeaderBits, blocks->bits(i));
      combined = fold_crc(combined, blocks->crc(i));
      std::string().swap(blocks->segment(i));
    }
    writer.put(kEndMagic >> 16, 32);
    writer.put(kEndMagic & 0xFFFF, 16);
    writer.put(combined, kCrcBits);
    writer.finish();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// An in-memory input of some size is encoded block by block on several threads, with
// the same result; anything else, or a failure there, goes through the loop below.
// Input is read only once the library has taken all of the pending chunk; the chunk
// that brings end-of-data goes in with BZ_FINISH directly.
std::int32_t Compress::filter() {
  MemoryStream* memory = input()->memory();
  const unsigned threads = bzip2_threads();
  if (memory != nullptr && memory->read_position() == 0 && memory->size() >= kParallelMinimum && threads > 1) {
    std::string encoded;
    if (encode_bzip2_blocks(memory->pieces(), kBufferSize, threads, encoded)) {
      memory->skip_to_end();
      return output().adopt(std::move(encoded)) ? 0 : -1;
    }
  }

  char in[kBufferSize];
  char out[kBufferSize];
  Bzip2Encoder encoder;
  if (!encoder.ready()) return -1;
  bz_stream& stream = encoder.stream();
  ByteSource& source = *input();

  int status = BZ_RUN_OK;
  while (status == BZ_RUN_OK || status == BZ_FINISH_OK) {
    if (!source.at_end() && stream.avail_in == 0) {
      const std::size_t delivered = source.read(in, kBufferSize);
      if (delivered == 0 && !source.at_end()) break;  // a read error
      stream.next_in = in;
      stream.avail_in = static_cast<unsigned int>(delivered);
    }
    stream.next_out = out;
    stream.avail_out = kBufferSize;
    status = BZ2_bzCompress(&stream, source.at_end() ? BZ_FINISH : BZ_RUN);
    const std::size_t produced = kBufferSize - stream.avail_out;
    if (produced > 0 && !output().write(out, produced)) return -1;
  }
  return status == BZ_STREAM_END ? 0 : -1;
}

// An in-memory input of some size is decoded block by block on several threads; the
// sequential decoder takes everything else, and every stream that fails there, so
// errors are always its errors.
std::int32_t Decompress::filter() {
  MemoryStream* memory = input()->memory();
  const unsigned threads = bzip2_threads();
  if (memory != nullptr && memory->read_position() == 0 && memory->contiguous() &&
      memory->size() >= kParallelMinimum / 8 && threads > 1 && decode_bzip2_blocks(memory->view(), output(), threads)) {
    return 0;
  }
  return decode_bzip2_stream(*input(), output(), kBufferSize);
}

}  // namespace webmoat
