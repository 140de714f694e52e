#include "filters/bzip2_parallel_encoder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/memory_guard.h"
#include "core/word_bytes.h"
#include "filters/bzip2_state.h"
#include "filters/bzip2_stream.h"
#include "filters/helper_threads.h"

namespace webmoat {
namespace {

constexpr std::size_t kOutputChunk = 4096;  // one call of the library's encoder

// The library fills a block with the text's first-stage run-length code (a run of 4 to
// 255 equal bytes becomes the 4 bytes and a count, 5 symbols; shorter runs stay as
// they are) and ends the block at the first byte whose arrival brings the block to
// 100000 * block size - 19 symbols: that byte's run opens the next block. The one
// exception is a block filled by the text's very last byte while that byte goes in
// with BZ_FINISH (the text is not a whole number of read requests): the library then
// adds the byte to the full block and ends the stream. Cut at the same bytes, each
// piece of text encodes as a stream of one block whose bits are that block's bits.

constexpr std::uint32_t kBlockSymbols = 100000 * kBzip2BlockSize - 19;

// Finds where the library starts a new block, after the first, from the text's bytes in
// order: the offset of each start is told to `found` as soon as the byte there arrives,
// so that the block in front of it can be encoded while the rest of the text is read.
class BlockPlan {
 public:
  BlockPlan(std::uint64_t total, std::size_t request) : total_(total), request_(request) {}

  // The next bytes of the text; `found` is called with each block start among them.
  template <typename Found>
  void read(std::string_view piece, Found&& found) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(piece.data());
    for (std::size_t i = 0; i < piece.size(); ++i) {
      // Eight bytes that each differ from the one before are eight runs of one: the run
      // before them ends and seven single-byte runs follow, far enough from the block's
      // end that no cut can fall among them.
      while (symbols_ + 12 < kBlockSymbols && piece.size() - i >= 8 && bytes[i] != run_byte_ &&
             neighbours_differ(bytes + i)) {
        symbols_ += (run_length_ < 4 ? run_length_ : 5) + 7;
        run_byte_ = bytes[i + 7];
        run_length_ = 1;
        i += 8;
      }
      if (i == piece.size()) break;
      const unsigned byte = bytes[i];
      if (byte == run_byte_ && run_length_ < 255) {
        ++run_length_;
        continue;
      }
      if (run_byte_ < 256) symbols_ += run_length_ < 4 ? run_length_ : 5;
      run_byte_ = byte;
      run_length_ = 1;
      if (symbols_ < kBlockSymbols) continue;
      symbols_ = 0;
      const std::uint64_t start = offset_ + i;
      if (start != total_ - 1 || total_ % request_ == 0) found(start);
    }
    offset_ += piece.size();
  }

  // Whether each of the 8 bytes at `at` differs from the one after it (the last one
  // aside). The top byte of the difference is the one without a neighbour in either
  // byte order; it is set so that only the 7 pairs count.
  static bool neighbours_differ(const unsigned char* at) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    const std::uint64_t difference = (word ^ (word >> 8)) | (std::uint64_t{0xFF} << 56);
    return !has_zero_byte(difference);
  }

  // At most this many blocks for a text of `total` bytes: a byte adds at most 1.25
  // symbols (a run of 4 bytes is 5), and a block ends only once it holds kBlockSymbols.
  static std::size_t max_blocks(std::uint64_t total) {
    return static_cast<std::size_t>(total / (kBlockSymbols / 5 * 4 - 1)) + 2;
  }

 private:
  const std::uint64_t total_;
  const std::size_t request_;
  std::uint32_t symbols_ = 0;
  unsigned run_byte_ = 256;  // none yet
  unsigned run_length_ = 0;
  std::uint64_t offset_ = 0;
};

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
  Bzip2State encoder(Bzip2State::Direction::kEncode);
  if (!encoder.ready() || spans.empty()) return false;
  bz_stream& stream = encoder.stream();
  char out[kOutputChunk];
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const bool last = i + 1 == spans.size();
    stream.next_in = const_cast<char*>(spans[i].data());
    stream.avail_in = static_cast<unsigned int>(spans[i].size());
    int status = BZ_RUN_OK;
    do {
      stream.next_out = out;
      stream.avail_out = kOutputChunk;
      status = BZ2_bzCompress(&stream, last ? BZ_FINISH : BZ_RUN);
      encoded.append(out, kOutputChunk - stream.avail_out);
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

// The blocks of one text, each encoded as a stream of its own by whichever thread takes
// it. Task 0 is the plan: whichever thread takes it finds the block starts, and each
// block's task (task i + 1 for block i) begins as soon as the plan has found where its
// block ends. The calling thread joins the encoded blocks in order, between its own
// tasks, and hands the joined bytes on while later blocks still encode.
class BlockEncoding final : public SharedTasks {
 public:
  BlockEncoding(std::vector<std::string_view> pieces, std::uint64_t total, std::size_t request,
                const EncodedBytes& sink)
      : SharedTasks(BlockPlan::max_blocks(total) + 1),
        pieces_(std::move(pieces)),
        total_(total),
        request_(request),
        segments_(count() - 1),
        bits_(count() - 1),
        crcs_(count() - 1),
        done_(count() - 1, false),
        writer_(joined_),
        sink_(sink) {
    bounds_.reserve(count());
    bounds_.push_back(0);
  }

  // After run() succeeded: the stream's last bytes, once every block was joined. False
  // when the sink refused bytes or a block was not joined.
  bool finish() {
    using namespace bzip2_bits;
    if (!planned_ || joined_blocks_ != blocks() || sink_failed_) return false;
    writer_.put(kEndMagic >> 16, 32);
    writer_.put(kEndMagic & 0xFFFF, 16);
    writer_.put(combined_, kCrcBits);
    writer_.finish();
    return hand_on();
  }

 private:
  std::size_t blocks() const { return bounds_.size() - 1; }  // once planned_

  bool run_task(std::size_t i) override {
    if (sink_failed_.load()) return false;
    if (i == 0) return plan();
    const std::size_t block = i - 1;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return planned_ || bounds_.size() > block + 1; });
      if (bounds_.size() <= block + 1) return plan_ok_;  // no such block
      begin = bounds_[block];
      end = bounds_[block + 1];
    }
    const bool encoded = encode_segment(slice(pieces_, begin, end), segments_[block]) &&
                         block_of_segment(segments_[block], bits_[block], crcs_[block]);
    std::lock_guard<std::mutex> guard(mutex_);
    done_[block] = encoded;
    if (!encoded) stopped_ = true;
    changed_.notify_all();
    return encoded;
  }

  // Publishes each block end as the text is read; always ends with planned_ set, so
  // that no task waits for a block that will never be found.
  bool plan() {
    bool ok = false;
    try {
      BlockPlan plan(total_, request_);
      const auto found = [&](std::uint64_t start) {
        std::lock_guard<std::mutex> guard(mutex_);
        bounds_.push_back(start);  // reserved for every block there can be
        changed_.notify_all();
      };
      for (const std::string_view piece : pieces_) {
        if (failed()) break;
        plan.read(piece, found);
      }
      ok = !failed();
    } catch (...) {
    }
    std::lock_guard<std::mutex> guard(mutex_);
    if (ok) bounds_.push_back(total_);
    plan_ok_ = ok;
    planned_ = true;
    if (!ok) stopped_ = true;
    changed_.notify_all();
    return ok;
  }

  // Joins every block that is ready in order and hands the bytes on; once no task is
  // left, waits for the rest as the helpers finish them.
  void after_caller_task(bool none_left) override {
    using namespace bzip2_bits;
    for (;;) {
      std::size_t block = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto ready = [&] {
          return stopped_ || (planned_ && joined_blocks_ == blocks()) || done_[joined_blocks_];
        };
        if (none_left) changed_.wait(lock, ready);
        if (stopped_ || (planned_ && joined_blocks_ == blocks()) || !done_[joined_blocks_]) return;
        block = joined_blocks_;
      }
      // segments_[block] is no longer written.
      if (block == 0) joined_.append("BZh5");
      writer_.put_bits(segments_[block], kHeaderBits, bits_[block]);
      combined_ = fold_crc(combined_, crcs_[block]);
      std::string().swap(segments_[block]);
      ++joined_blocks_;
      if (!hand_on()) {
        sink_failed_ = true;
        std::lock_guard<std::mutex> guard(mutex_);
        stopped_ = true;
        changed_.notify_all();
        return;
      }
    }
  }

  // The whole bytes joined so far go to the sink; the writer keeps the bits of a byte
  // not yet complete.
  bool hand_on() {
    if (joined_.empty()) return true;
    std::string bytes;
    bytes.swap(joined_);
    try {
      return sink_(std::move(bytes));
    } catch (const std::bad_alloc&) {
      note_memory_shortage();
    } catch (...) {
    }
    return false;
  }

  const std::vector<std::string_view> pieces_;  // views of the caller's text, which outlives every task
  const std::uint64_t total_;
  const std::size_t request_;
  std::vector<std::string> segments_;
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint32_t> crcs_;
  // The plan's results and the blocks' states, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> bounds_;  // block starts, then the end once planned_
  std::vector<bool> done_;
  bool planned_ = false;
  bool plan_ok_ = false;
  bool stopped_ = false;  // the plan or a block failed, or the sink refused
  // The calling thread's own: the stream joined so far.
  std::size_t joined_blocks_ = 0;
  std::uint32_t combined_ = 0;
  std::string joined_;
  bzip2_bits::Writer writer_;
  const EncodedBytes& sink_;
  std::atomic<bool> sink_failed_{false};
};

}  // namespace

bool encode_bzip2_blocks(const std::vector<std::string_view>& pieces, std::size_t request, unsigned threads,
                         const EncodedBytes& sink) noexcept {
  return guard_memory(false, [&] {
    std::uint64_t total = 0;
    for (const std::string_view piece : pieces) total += piece.size();
    if (total == 0) return false;
    const auto blocks = std::make_shared<BlockEncoding>(pieces, total, request, sink);
    return SharedTasks::run(blocks, threads) && blocks->finish();
  });
}

bool encode_bzip2_blocks(const std::vector<std::string_view>& pieces, std::size_t request, unsigned threads,
                         std::string& out) noexcept {
  return guard_memory(false, [&] {
    std::string encoded;
    const EncodedBytes append = [&](std::string&& bytes) {
      if (encoded.empty()) {
        encoded = std::move(bytes);
      } else {
        encoded.append(bytes);
      }
      return true;
    };
    if (!encode_bzip2_blocks(pieces, request, threads, append)) return false;
    out = std::move(encoded);
    return true;
  });
}

}  // namespace webmoat
