#include "filters/bzip2_parallel_decoder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/memory_guard.h"
#include "core/text_sink.h"
#include "filters/bzip2_block_decoder.h"
#include "filters/bzip2_state.h"
#include "filters/bzip2_stream.h"
#include "filters/helper_threads.h"
#include "filters/memory_stream.h"

namespace webmoat {
namespace {

// A block that is let go as soon as it is taken up gets at least this much room, so
// that the allocator gives it back to the system whole rather than keep it in its heap,
// where it would stay resident after the load.
constexpr std::size_t kReleasedBlockRoom = std::size_t{5} << 18;
// The last blocks of a decode: two for each thread.
constexpr std::size_t kLastBlocks = 2 * kBzip2MaxThreads;
constexpr std::uint64_t kMaskedMagic = (std::uint64_t{1} << bzip2_bits::kMagicBits) - 1;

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
  BlockDecoding(std::string_view compressed, std::vector<BlockSpan> blocks, const Bzip2DecodeOptions& options)
      : SharedTasks(blocks.size()),
        compressed_(compressed),
        block_size_(static_cast<unsigned>(compressed[3] - '0')),
        scratch_(options.scratch),
        input_done_(options.input_done),
        read_(count(), false),
        blocks_(std::move(blocks)),
        decoded_(count()),
        done_(count(), false),
        releasing_(options.sink != nullptr && options.blocks == DecodedBlocks::kRelease),
        sink_(options.sink) {}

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
      // While the last blocks decode, a sink that takes each block up holds the most it
      // will (a table's staged keys): then the decoders hold only what a block needs.
      decoder->keep_walk_buffer(!releasing_ || i + kLastBlocks < count());
      const bool read = decoder->read(compressed_, blocks_[i].begin, blocks_[i].end, block_size_);
      done_with_input_of(i);
      if (releasing_) {
        // The sink takes the text up from the decoder's own buffers, so a block it takes
        // costs no memory of its own; one it leaves is copied out for its join().
        std::string_view text;
        decoded = read && total_.load() <= kMaxDecodedSize && decoder->write_here(text) &&
                  (total_ += text.size()) <= kMaxDecodedSize;
        if (decoded && !sink_->take(text, i, count())) {
          decoded_[i].reserve(std::max(kReleasedBlockRoom, text.size()));
          decoded_[i].assign(text.data(), text.size());
        }
        give_back(std::move(decoder));
      } else {
        decoded = read && total_.load() <= kMaxDecodedSize && decoder->write(decoded_[i]) &&
                  (total_ += decoded_[i].size()) <= kMaxDecodedSize;
        give_back(std::move(decoder));
        if (decoded && sink_ != nullptr) sink_->take(decoded_[i], i, count());  // kept whole: the output's piece
      }
    } catch (const std::bad_alloc&) {
      note_memory_shortage();  // counted as libbzip2's own shortage is
    } catch (...) {
    }
    if (sink_ != nullptr) {
      std::lock_guard<std::mutex> guard(mutex_);
      done_[i] = true;
      if (!decoded) stopped_ = true;
      changed_.notify_all();
    }
    return decoded;
  }

  // One decoder per thread at a time, kept from block to block with its buffers. Once
  // the last block is begun no decoder is kept: each goes as its thread finishes, so
  // that their buffers do not sit beside the work of the last blocks.
  std::unique_ptr<Bzip2BlockDecoder> take_decoder() {
    std::unique_ptr<Bzip2BlockDecoder> decoder;
    std::vector<std::unique_ptr<Bzip2BlockDecoder>> unneeded;
    {
      std::lock_guard<std::mutex> guard(pool_mutex_);
      if (!idle_.empty()) {
        decoder = std::move(idle_.back());
        idle_.pop_back();
      }
      if (++begun_ == count()) unneeded.swap(idle_);
    }
    return decoder ? std::move(decoder) : std::make_unique<Bzip2BlockDecoder>(scratch_);
  }
  void give_back(std::unique_ptr<Bzip2BlockDecoder> decoder) {
    std::lock_guard<std::mutex> guard(pool_mutex_);
    if (begun_ < count()) idle_.push_back(std::move(decoder));
  }

  // Joins every block that is ready to the sink in order; once no task is left, waits
  // for the rest of them as the helpers finish them.
  void after_caller_task(bool none_left) override {
    if (sink_ == nullptr) return;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (none_left) changed_.wait(lock, [&] { return stopped_ || next_ == count() || done_[next_]; });
        if (stopped_ || next_ == count() || !done_[next_]) return;
      }
      sink_->join(decoded_[next_], next_, count());  // decoded_[next_] is no longer written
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
  std::size_t begun_ = 0;  // blocks whose decoding began
  std::mutex input_mutex_;
  std::vector<bool> read_;
  std::size_t unread_ = 0;  // the first block not read yet
  const std::vector<BlockSpan> blocks_;
  std::vector<std::string> decoded_;
  std::atomic<std::uint64_t> total_{0};
  // Only with a sink: which blocks are decoded, and whether one failed.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> done_;
  bool stopped_ = false;
  std::size_t next_ = 0;  // the next block to join; the calling thread's own
  const bool releasing_;  // each block goes once the sink has taken or joined it
  TextSink* const sink_;  // take() on the thread that decoded a block, join() on the caller's
};

}  // namespace

bool decode_bzip2_stream_at_once(std::string_view compressed, std::uint64_t limit, MemoryStream& out) noexcept {
  using namespace bzip2_bits;
  return guard_memory(false, [&] {
    std::vector<BlockSpan> blocks;
    std::uint64_t trailer = 0;
    if (!find_blocks(compressed, blocks, trailer)) return false;
    const unsigned block_size = static_cast<unsigned>(compressed[3] - '0');
    Bzip2BlockDecoder decoder;
    MemoryStream text;  // a piece a block: the text is never copied to grow
    std::uint32_t combined = 0;
    for (const BlockSpan& span : blocks) {
      std::string block;
      if (!decoder.read(compressed, span.begin, span.end, block_size) || !decoder.write(block, limit - text.size()) ||
          !text.adopt(std::move(block))) {
        return false;
      }
      combined = fold_crc(combined, static_cast<std::uint32_t>(read(compressed, span.begin + kMagicBits, kCrcBits)));
    }
    if (combined != read(compressed, trailer + kMagicBits, kCrcBits)) return false;
    return out.share(text);  // `out` is empty: it takes the pieces over as they are
  });
}

bool decode_bzip2_blocks(std::string_view compressed, MemoryStream& out, const Bzip2DecodeOptions& options) noexcept {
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
        std::make_shared<BlockDecoding>(compressed, std::move(blocks), options);
    const bool decoded = SharedTasks::run(decoding, options.threads);
    decoding->release_decoders();
    if (!decoded) return false;
    if (options.sink != nullptr && options.blocks == DecodedBlocks::kRelease) return true;
    MemoryStream text;
    for (std::string& block : decoding->decoded()) {
      if (!text.adopt(std::move(block))) return false;
    }
    return out.share(text);  // `out` is empty: it takes the pieces over as they are
  });
}

}  // namespace webmoat
