#include "filters/compress.h"

#include <bzlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "filters/bzip2_blocks.h"
#include "filters/bzip2_stream.h"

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
// A run of four bytes makes five symbols, the most per byte: a block holds at least
// this many bytes of text.
constexpr std::uint64_t kMinBlockBytes = kBlockSymbols * 4 / 5;

// The blocks of the text as the planner finds them, for the threads that encode them:
// each waits until the block it took has a known end.
class BlockPlan {
 public:
  explicit BlockPlan(std::uint64_t total) : total_(total) {}

  void add(std::uint64_t start) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      starts_.push_back(start);
    }
    changed_.notify_all();
  }
  void finish(bool complete) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      done_ = true;
      failed_ = !complete;
    }
    changed_.notify_all();
  }
  // The bytes [begin, end) of block `index`; false when there is no such block.
  bool block(std::size_t index, std::uint64_t& begin, std::uint64_t& end) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_ || starts_.size() > index + 1; });
    if (failed_ || index >= starts_.size()) return false;
    begin = starts_[index];
    end = index + 1 < starts_.size() ? starts_[index + 1] : total_;
    return true;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return failed_ ? 0 : starts_.size();
  }

 private:
  const std::uint64_t total_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> starts_{0};
  bool done_ = false;
  bool failed_ = false;
};

// Finds where the library starts each block after the first.
void plan_blocks(const std::vector<std::string_view>& pieces, std::uint64_t total, std::size_t request,
                 BlockPlan& plan) {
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
      if (start != total - 1 || total % request == 0) plan.add(start);
    }
    offset += piece.size();
  }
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
    const std::size_t most = static_cast<std::size_t>(total / kMinBlockBytes + 2);
    std::vector<std::string> segments(most);
    std::vector<std::uint64_t> bits(most);
    std::vector<std::uint32_t> crcs(most);
    BlockPlan plan(total);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto encode = [&] {
      std::uint64_t begin = 0, end = 0;
      for (std::size_t i = next++; !failed && plan.block(i, begin, end); i = next++) {
        bool done = false;
        try {
          done = i < most && encode_segment(slice(pieces, begin, end), segments[i]) &&
                 block_of_segment(segments[i], bits[i], crcs[i]);
        } catch (...) {
        }
        if (!done) failed = true;
      }
    };
    // The helpers encode the blocks that this thread finds, then it joins them.
    std::vector<std::thread> helpers;
    bool planned = false;
    try {
      helpers.reserve(threads);
      for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(encode);
      plan_blocks(pieces, total, request, plan);
      planned = true;
    } catch (...) {
    }
    plan.finish(planned);
    encode();
    for (std::thread& helper : helpers) helper.join();
    const std::size_t count = plan.count();
    if (failed || count == 0) return false;

    std::size_t size = 16;
    for (std::size_t i = 0; i < count; ++i) size += segments[i].size();
    out.clear();
    out.reserve(size);
    out.append("BZh5");
    Writer writer(out);
    std::uint32_t combined = 0;
    for (std::size_t i = 0; i < count; ++i) {
      writer.put_bits(segments[i], kHeaderBits, bits[i]);
      combined = fold_crc(combined, crcs[i]);
      std::string().swap(segments[i]);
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
