/*
 * Bytes are gathered into 64-bit words, each stirred into two lanes, the second also taking in the
 * first. Up to seven left-over bytes wait in tail_ for the next update(), so word boundaries
 * follow the stream, not the calls. value() closes a copy with the tail and the length.
 */
#include "core/content_digest.h"

#include <cstring>

namespace webmoat {
namespace {

constexpr std::uint64_t kMulA = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kMulB = 0xC2B2AE3D27D4EB4Full;

// `bits` must lie in 1 to 63: a shift by 64 is undefined.
std::uint64_t rotate(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

std::uint64_t load_word(const unsigned char* bytes) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[i];  // little-endian, whatever the host
  return word;
}

std::uint64_t finish(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xFF51AFD7ED558CCDull;
  value ^= value >> 33;
  value *= 0xC4CEB9FE1A85EC53ull;
  return value ^ (value >> 33);
}

}  // namespace

void ContentDigest::mix_word(std::uint64_t word) {
  lane_a_ = rotate(lane_a_ ^ (word * kMulA), 31) * kMulB;
  lane_b_ = rotate(lane_b_ + (word * kMulB), 27) * kMulA + lane_a_;
}

void ContentDigest::update(const void* bytes, std::size_t count) {
  const auto* next = static_cast<const unsigned char*>(bytes);
  length_ += count;
  while (count > 0 && tail_size_ > 0) {  // finish a word begun by the previous call
    tail_[tail_size_++] = *next++;
    --count;
    if (tail_size_ == 8) {
      mix_word(load_word(tail_));
      tail_size_ = 0;
    }
  }
  for (; count >= 8; next += 8, count -= 8) mix_word(load_word(next));
  // Either tail_ is empty or count is 0 here, so no waiting byte is overwritten.
  std::memcpy(tail_, next, count);
  tail_size_ += count;
}

std::string ContentDigest::value() const {
  ContentDigest last = *this;
  unsigned char padded[8] = {};
  std::memcpy(padded, tail_, tail_size_);
  // At most seven tail bytes leave the top byte free for their number: 61 62 gives
  // 0x0200000000006261.
  last.mix_word(load_word(padded) ^ (static_cast<std::uint64_t>(tail_size_) << 56));
  last.mix_word(length_);
  const std::uint64_t words[3] = {finish(last.lane_a_ ^ last.lane_b_), finish(last.lane_b_ + kMulA), length_};
  std::string digest(sizeof words, '\0');
  for (std::size_t i = 0; i < sizeof words; ++i) digest[i] = static_cast<char>(words[i / 8] >> (8 * (i % 8)));
  return digest;
}

}  // namespace webmoat
