#include "filters/bzip2_blocks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_guard.h"
#include "filters/bzip2_block_decoder.h"
#include "filters/bzip2_state.h"
#include "filters/bzip2_stream.h"
#include "filters/helper_threads.h"
#include "filters/memory_stream.h"

namespace webmoat {
namespace {

constexpr unsigned kMaxThreads = 4;
// A block that is let go as soon as it is taken up gets at least this much room, so
// that the allocator gives it back to the system whole rather than keep it in its heap,
// where it would stay resident after the load.
constexpr std::size_t kReleasedBlockRoom = std::size_t{5} << 18;
constexpr std::size_t kOutputChunk = 4096;  // one call of the library's encoder
constexpr std::uint64_t kMaskedMagic = (std::uint64_t{1} << bzip2_bits::kMagicBits) - 1;

// --- Encoding ----------------------------------------------------------------------
//
// The library fills a block with the text's first-stage run-length code (a run of 4 to
// 255 equal bytes becomes the 4 bytes and a count, 5 symbols; shorter runs stay as
// they are) and ends the block at the first byte whose arrival brings the block to
// 100000 * block size - 19 symbols: that byte's run opens the next block. The one
// exception is a block filled by the text's very last byte while that byte goes in
// with BZ_FINISH (the text is not a whole number of read requests): the library then
// adds the byte to the full block and ends the stream. Cut at the same bytes, each
// piece of text encodes as a stream of one block whose bits are that block's bits.

constexpr std::uint32_t kBlockSymbols = 100000 * kBzip2BlockSize - 19;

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

// --- Decoding ----------------------------------------------------------------------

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

// The blocks of one stream, each decoded by whichever thread takes it.
class BlockDecoding final : public SharedTasks {
 public:
  BlockDecoding(std::string_view compressed, std::vector<BlockSpan> blocks, const BlockObserver& observer,
                const Bzip2Memory* scratch, const InputDone& input_done, ObservedBlocks observed,
                const BlockWorker& worker)
      : SharedTasks(blocks.size()),
        compressed_(compressed),
        block_size_(static_cast<unsigned>(compressed[3] - '0')),
        scratch_(scratch),
        input_done_(input_done),
        read_(count(), false),
        blocks_(std::move(blocks)),
        decoded_(count()),
        done_(count(), false),
        observing_(static_cast<bool>(observer)),
        releasing_(observing_ && observed == ObservedBlocks::kRelease),
        observer_(observer),
        worker_(worker) {}

  std::vector<std::string>& decoded() { return decoded_; }

  // Frees the decoders' buffers: on the calling thread, while the caller's scratch is
  // still there (a helper that never began may hold this object a while longer).
  void release_decoders() {
    std::lock_guard<std::mutex> guard(pool_mutex_);
    idle_.clear();
  }

 private:
  // The same bound on the decoded size as the sequential decoder: past it the work stops
  // and the sequential decoder reports the failure.
  bool run_task(std::size_t i) override {
    bool decoded = false;
    try {
      std::unique_ptr<Bzip2BlockDecoder> decoder = take_decoder();
      const bool read = decoder->read(compressed_, blocks_[i].begin, blocks_[i].end, block_size_);
      done_with_input_of(i);
      if (releasing_) decoded_[i].reserve(kReleasedBlockRoom);
      decoded = read && total_.load() <= kMaxDecodedSize && decoder->write(decoded_[i]) &&
                (total_ += decoded_[i].size()) <= kMaxDecodedSize;
      give_back(std::move(decoder));
      if (decoded && worker_ && worker_(decoded_[i], i, count()) && releasing_) std::string().swap(decoded_[i]);
    } catch (const std::bad_alloc&) {
      note_memory_shortage();  // counted as libbzip2's own shortage is
    } catch (...) {
    }
    if (observing_) {
      std::lock_guard<std::mutex> guard(mutex_);
      done_[i] = true;
      if (!decoded) stopped_ = true;
      changed_.notify_all();
    }
    return decoded;
  }

  // One decoder per thread at a time, kept from block to block with its buffers.
  std::unique_ptr<Bzip2BlockDecoder> take_decoder() {
    {
      std::lock_guard<std::mutex> guard(pool_mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<Bzip2BlockDecoder> decoder = std::move(idle_.back());
        idle_.pop_back();
        return decoder;
      }
    }
    return std::make_unique<Bzip2BlockDecoder>(scratch_);
  }
  void give_back(std::unique_ptr<Bzip2BlockDecoder> decoder) {
    std::lock_guard<std::mutex> guard(pool_mutex_);
    idle_.push_back(std::move(decoder));
  }

  // Hands the observer every block that is ready in order; once no task is left, waits
  // for the rest of them as the helpers finish them.
  void after_caller_task(bool none_left) override {
    if (!observing_) return;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (none_left) changed_.wait(lock, [&] { return stopped_ || next_ == count() || done_[next_]; });
        if (stopped_ || next_ == count() || !done_[next_]) return;
      }
      observer_(decoded_[next_], count());  // decoded_[next_] is no longer written
      if (releasing_) std::string().swap(decoded_[next_]);
      ++next_;
    }
  }

  // Block i no longer needs the input: once every block in front of it is read too,
  // the input below the first block still to be read is done with.
  void done_with_input_of(std::size_t i) {
    if (!input_done_) return;
    std::lock_guard<std::mutex> guard(input_mutex_);
    read_[i] = true;
    const std::size_t before = unread_;
    while (unread_ < count() && read_[unread_]) ++unread_;
    if (unread_ == before) return;
    // Past the last block only the trailer is left, which nothing reads again.
    const std::uint64_t bit = unread_ < count() ? blocks_[unread_].begin : std::uint64_t{8} * compressed_.size();
    input_done_(static_cast<std::size_t>(bit / 8));
  }

  const std::string_view compressed_;  // the caller's bytes, which outlive every task
  const unsigned block_size_;          // the digit of the stream's header
  const Bzip2Memory* const scratch_;   // the caller's too, or null
  const InputDone input_done_;         // the caller's, or empty
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Bzip2BlockDecoder>> idle_;
  std::mutex input_mutex_;
  std::vector<bool> read_;
  std::size_t unread_ = 0;  // the first block not read yet
  const std::vector<BlockSpan> blocks_;
  std::vector<std::string> decoded_;
  std::atomic<std::uint64_t> total_{0};
  // Only with an observer: which blocks are decoded, and whether one failed.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> done_;
  bool stopped_ = false;
  std::size_t next_ = 0;  // the next block for the observer; the calling thread's own
  const bool observing_;
  const bool releasing_;  // each block goes once the observer has seen it
  const BlockObserver observer_;  // called on the calling thread only
  const BlockWorker worker_;      // called on the thread that decoded the block
};

}  // namespace

unsigned bzip2_threads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::clamp(processors, 1u, kMaxThreads);
}

bool encode_bzip2_blocks(const std::vector<std::string_view>& pieces, std::size_t request, unsigned threads,
                         std::string& out) noexcept {
  using namespace bzip2_bits;
  return guard_memory(false, [&] {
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
  });
}

bool decode_bzip2_blocks(std::string_view compressed, MemoryStream& out, unsigned threads,
                         const BlockObserver& observer, const Bzip2Memory* scratch,
                         const InputDone& input_done, ObservedBlocks observed, const BlockWorker& worker) noexcept {
  using namespace bzip2_bits;
  return guard_memory(false, [&] {
    std::vector<BlockSpan> blocks;
    std::uint64_t trailer = 0;
    if (!find_blocks(compressed, blocks, trailer) || blocks.size() < 2) return false;
    std::uint32_t combined = 0;
    for (const BlockSpan& span : blocks) {
      combined = fold_crc(combined, static_cast<std::uint32_t>(read(compressed, span.begin + kMagicBits, kCrcBits)));
    }
    if (combined != read(compressed, trailer + kMagicBits, kCrcBits)) return false;

    const auto decoding =
        std::make_shared<BlockDecoding>(compressed, std::move(blocks), observer, scratch, input_done, observed, worker);
    const bool decoded = SharedTasks::run(decoding, threads);
    decoding->release_decoders();
    if (!decoded) return false;
    if (observer && observed == ObservedBlocks::kRelease) return true;
    MemoryStream text;
    for (std::string& block : decoding->decoded()) {
      if (!text.adopt(std::move(block))) return false;
    }
    return out.share(text);  // `out` is empty: it takes the pieces over as they are
  });
}

}  // namespace webmoat
