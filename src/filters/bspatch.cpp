#include "filters/bspatch.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/memory_guard.h"
#include "filters/byte_stream.h"
#include "filters/bzip2_parallel_decoder.h"
#include "filters/bzip2_stream.h"

namespace webmoat {
namespace {

constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kIntegerSize = 8;
constexpr std::size_t kTripleSize = 3 * kIntegerSize;

struct PatchHeader {
  std::int64_t control_length = 0;
  std::int64_t diff_length = 0;
  std::int64_t new_size = 0;
};

const unsigned char* as_bytes(const char* bytes) {
  return reinterpret_cast<const unsigned char*>(bytes);
}

// Checks signature, signs and limits; afterwards every block offset lies inside the
// patch (the last one may be its very end, which then fails as an empty block).
bool parse_header(std::string_view patch, PatchHeader& header, FilterFailure& failure) {
  if (patch.size() < kHeaderSize) return fail(failure, patch_check::kTooShort);
  if (patch.substr(0, 8) != std::string_view("BSDIFF40", 8)) return fail(failure, patch_check::kSignature);
  header.control_length = decode_patch_integer(as_bytes(patch.data() + 8));
  header.diff_length = decode_patch_integer(as_bytes(patch.data() + 16));
  header.new_size = decode_patch_integer(as_bytes(patch.data() + 24));
  for (const std::int64_t value : {header.control_length, header.diff_length, header.new_size}) {
    if (value < 0 || value >= kPatchSizeLimit) return fail(failure, patch_check::kHeaderValue);
  }
  // Both lengths are below 2^31, so the sum cannot overflow.
  const std::int64_t extra_offset = std::int64_t{kHeaderSize} + header.control_length + header.diff_length;
  return (extra_offset < kPatchSizeLimit && static_cast<std::uint64_t>(extra_offset) <= patch.size()) ||
         fail(failure, patch_check::kBlockOffset);
}

// Passes on at most `limit` bytes, and no more than a budget shared with another sink
// allows. A block that decodes to more than any patch of the new size can use is
// refused, and the diff and extra blocks together stay within kMaxDecodedSize, so small
// hostile blocks cannot fill the address space.
class LimitedSink final : public ByteSink {
 public:
  LimitedSink(ByteSink& destination, std::uint64_t limit, std::uint64_t& shared)
      : destination_(destination), left_(limit), shared_(shared) {}

  bool write(const void* bytes, std::size_t count) override {
    if (count > left_ || count > shared_) return !(refused_ = true);
    left_ -= count;
    shared_ -= count;
    return destination_.write(bytes, count);
  }

  // What it passes on at most from now on; spend() takes bytes passed on elsewhere.
  std::uint64_t room() const { return std::min(left_, shared_); }
  void spend(std::uint64_t count) {
    left_ -= count;
    shared_ -= count;
  }

  // Why the block stopped when the decoder's output was refused.
  const wchar_t* reason() const { return refused_ ? patch_check::kBlockTooLarge : patch_check::kOutOfMemory; }

 private:
  ByteSink& destination_;
  bool refused_ = false;
  std::uint64_t left_;
  std::uint64_t& shared_;
};

// Decodes the block at `offset`; on failure, `failure` names the block as its stage.
// When the destination refused the decoder's bytes, its own reason replaces the
// decoder's.
template <typename Sink>
bool decode_block(std::string_view patch, std::size_t offset, Sink& destination, const wchar_t* stage,
                  FilterFailure& failure) {
  // The reader may read past the block's stored length: only the offset matters.
  ViewSource source(patch.substr(offset));
  FilterFailure decoder;
  if (read_bzip2_block(source, destination, decoder)) return true;
  if (decoder.reason == kBzip2OutputRefused) decoder = FilterFailure{L"", destination.reason()};
  decoder.stage = stage;
  if (!failure.failed()) failure = decoder;
  return false;
}

// Decodes the diff or extra block at `offset` into `block`, with the limits of `sink`
// (whose budget it spends). The block decoder takes it at once where it can (the long
// zero runs of a diff block come out many times quicker); anything it does not take
// whole, libbzip2 decodes through `sink`, with the same result or the same failure.
bool decode_data_block(std::string_view patch, std::size_t offset, MemoryStream& block, LimitedSink& sink,
                       const wchar_t* stage, FilterFailure& failure) {
  if (decode_bzip2_stream_at_once(patch.substr(offset), sink.room(), block)) {
    sink.spend(block.size());
    return true;
  }
  return decode_block(patch, offset, sink, stage, failure);
}

// Applies the control triples while the control block is being decoded, so control
// data is never held whole. Triples that arrive after the new data is complete are
// ignored. A patch made by bsdiff has at most one triple per byte of new data; more
// than that (plus one) is refused, which bounds the work a hostile block can cause.
class TripleApplier final : public ByteSink {
 public:
  TripleApplier(std::string& new_data, std::string_view old_data, MemoryStream& diff, MemoryStream& extra)
      : new_data_(new_data),
        old_data_(old_data),
        diff_(diff),
        extra_(extra),
        new_size_(static_cast<std::int64_t>(new_data.size())),
        old_size_(static_cast<std::int64_t>(old_data.size())),
        max_triples_(static_cast<std::uint64_t>(new_size_) + 1) {}

  bool write(const void* bytes, std::size_t count) override {
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    while (count > 0) {
      const std::size_t n = std::min(count, kTripleSize - filled_);
      std::memcpy(triple_ + filled_, in, n);
      filled_ += n;
      in += n;
      count -= n;
      if (filled_ < kTripleSize) break;
      filled_ = 0;
      if (++triples_ > max_triples_) return refuse(patch_check::kTooManyTriples);
      if (!apply(triple_)) return false;
    }
    return true;
  }

  bool complete() const { return new_position_ == new_size_; }
  // Which check refused a triple, once write() answered false.
  const wchar_t* reason() const { return reason_; }

 private:
  bool refuse(const wchar_t* reason) {
    reason_ = reason;
    return false;
  }

  bool apply(const unsigned char* triple) {
    if (complete()) return true;
    const std::int64_t add_length = decode_patch_integer(triple);
    const std::int64_t copy_length = decode_patch_integer(triple + kIntegerSize);
    const std::int64_t old_step = decode_patch_integer(triple + 2 * kIntegerSize);

    if (add_length < 0 || add_length > new_size_ - new_position_) return refuse(patch_check::kAddLength);
    if (!take(diff_, add_length)) return refuse(patch_check::kDiffRunsOut);
    if (!add_old_bytes(add_length)) return refuse(patch_check::kOldPosition);
    new_position_ += add_length;

    if (copy_length < 0 || copy_length > new_size_ - new_position_) return refuse(patch_check::kCopyLength);
    if (!take(extra_, copy_length)) return refuse(patch_check::kExtraRunsOut);
    new_position_ += copy_length;
    // The step is an arbitrary 63-bit value: a position that would overflow fails.
    return !__builtin_add_overflow(old_position_, old_step, &old_position_) || refuse(patch_check::kOldPosition);
  }

  // Copies `length` bytes from `block` to the new data at the new position.
  bool take(MemoryStream& block, std::int64_t length) {
    const std::size_t count = static_cast<std::size_t>(length);
    return block.read(&new_data_[static_cast<std::size_t>(new_position_)], count) == count;
  }

  // Adds the old bytes at old position + i to the new bytes at new position + i, for
  // the positions that lie inside the old data; the others keep their diff byte.
  bool add_old_bytes(std::int64_t length) {
    std::int64_t old_end = 0;
    if (__builtin_add_overflow(old_position_, length, &old_end)) return false;
    const std::int64_t first = std::max<std::int64_t>(old_position_, 0);
    const std::int64_t last = std::min<std::int64_t>(old_end, old_size_);
    unsigned char* target = reinterpret_cast<unsigned char*>(&new_data_[0]) + new_position_;
    const unsigned char* old_bytes = as_bytes(old_data_.data());
    for (std::int64_t i = first; i < last; ++i) target[i - old_position_] += old_bytes[i];
    old_position_ = old_end;
    return true;
  }

  std::string& new_data_;
  std::string_view old_data_;
  MemoryStream& diff_;
  MemoryStream& extra_;
  const std::int64_t new_size_;
  const std::int64_t old_size_;
  const std::uint64_t max_triples_;
  std::int64_t new_position_ = 0;
  std::int64_t old_position_ = 0;
  unsigned char triple_[kTripleSize] = {};
  std::size_t filled_ = 0;
  std::uint64_t triples_ = 0;
  const wchar_t* reason_ = patch_check::kOutOfMemory;  // the new data's sink never refuses otherwise
};

// The diff and extra blocks are decoded first, then the control block is decoded and
// applied in one pass.
bool apply_checked(MemoryStream& output, std::string_view patch, std::string_view old_data,
                   FilterFailure& failure) {
  PatchHeader header;
  if (!parse_header(patch, header, failure)) return false;
  if (old_data.size() >= static_cast<std::uint64_t>(kPatchSizeLimit)) return fail(failure, patch_check::kOldTooLarge);
  const std::uint64_t new_size = static_cast<std::uint64_t>(header.new_size);
  // The new data is decoded output like any bzip2 stream and obeys the same bound.
  if (new_size > kMaxDecodedSize) return fail(failure, patch_check::kNewTooLarge);
  const std::size_t diff_offset = kHeaderSize + static_cast<std::size_t>(header.control_length);
  const std::size_t extra_offset = diff_offset + static_cast<std::size_t>(header.diff_length);

  MemoryStream diff;
  MemoryStream extra;
  std::uint64_t both_blocks = kMaxDecodedSize;
  LimitedSink diff_sink(diff, new_size, both_blocks);
  LimitedSink extra_sink(extra, new_size, both_blocks);
  if (!decode_data_block(patch, diff_offset, diff, diff_sink, kDiffBlockStage, failure)) return false;
  if (!decode_data_block(patch, extra_offset, extra, extra_sink, kExtraBlockStage, failure)) return false;
  // Every new byte comes from the diff or the extra block; with fewer bytes in them the
  // patch cannot succeed, so it fails before the new data is allocated.
  if (std::uint64_t{diff.size()} + extra.size() < new_size) return fail(failure, patch_check::kBlocksTooShort);

  std::string new_data(static_cast<std::size_t>(new_size), '\0');
  TripleApplier applier(new_data, old_data, diff, extra);
  if (!decode_block(patch, kHeaderSize, applier, kControlBlockStage, failure)) return false;
  if (!applier.complete()) return fail(failure, patch_check::kIncomplete);
  return output.adopt(std::move(new_data)) || fail(failure, patch_check::kOutOfMemory);
}

}  // namespace

std::int64_t decode_patch_integer(const unsigned char* bytes) noexcept {
  std::int64_t magnitude = bytes[7] & 0x7F;
  for (int i = 6; i >= 0; --i) magnitude = magnitude * 256 + bytes[i];
  return (bytes[7] & 0x80) ? -magnitude : magnitude;
}

bool apply_patch(MemoryStream& output, std::string_view patch, std::string_view old_data,
                 FilterFailure& failure) noexcept {
  failure = FilterFailure();
  return guard_memory([&] { return fail(failure, patch_check::kOutOfMemory); },
                      [&] { return apply_checked(output, patch, old_data, failure); });
}

}  // namespace webmoat
