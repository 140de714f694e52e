// The hash of a key text, the one the table stores keys under and candidates probe with.
// A polynomial over the key's bytes: the hash of a text one byte longer at either end
// follows from the shorter text's in constant time, so a classification pass hashes all
// prefixes of its URL text, and all tails of its host, in one sweep each instead of
// hashing every candidate whole. The final mix spreads every byte over every bit, since
// the table takes slots from the low bits.
// Portable (no platform header); stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace webmoat {

// The hash of a text built up a byte at a time, at either end. Starts as the empty text.
class KeyHash {
 public:
  void append(char byte) {
    sum_ = sum_ * kFactor + code(byte);
    power_ *= kFactor;
  }
  void prepend(char byte) {
    sum_ += code(byte) * power_;
    power_ *= kFactor;
  }
  std::uint32_t value() const { return mix(sum_); }

  // The byte's term: one more than its value, so that leading zero bytes still count.
  static std::uint32_t code(char byte) { return static_cast<unsigned char>(byte) + 1u; }
  static std::uint32_t mix(std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    return h ^ (h >> 16);
  }

  static constexpr std::uint32_t kFactor = 0x9E3779B1u;

 private:
  std::uint32_t sum_ = 0;
  std::uint32_t power_ = 1;  // kFactor to the text's length
};

// The same value as a KeyHash that every byte of `key` was appended to, four bytes a
// step: a load hashes every key of the feed.
inline std::uint32_t hash_key(std::string_view key) {
  constexpr std::uint32_t k1 = KeyHash::kFactor, k2 = k1 * k1, k3 = k2 * k1, k4 = k2 * k2;
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 4 <= key.size(); i += 4) {
    sum = sum * k4 + KeyHash::code(key[i]) * k3 + KeyHash::code(key[i + 1]) * k2 + KeyHash::code(key[i + 2]) * k1 +
          KeyHash::code(key[i + 3]);
  }
  for (; i < key.size(); ++i) sum = sum * k1 + KeyHash::code(key[i]);
  return KeyHash::mix(sum);
}

}  // namespace webmoat
