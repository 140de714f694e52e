// The hash of a key text, the one the table stores keys under and candidates probe with.
// A polynomial over the key's bytes: the hash of a text one byte longer at either end
// follows from the shorter text's in constant time, so a classification pass hashes all
// prefixes of its URL text, and all tails of its host, in one sweep each instead of
// hashing every candidate whole. The final mix spreads every byte over every bit, since
// the table takes a key's home group from the high bits and its tag from the low seven.
// Four bytes a step keep the multiplications that each step waits for to one per four
// bytes.
// Portable (no platform header); stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace webmoat {

// The hash of a text built up at either end, a byte or four bytes at a time. Starts as
// the empty text.
class KeyHash {
 public:
  void append(char byte) {
    sum_ = sum_ * k1 + code(byte);
    power_ *= k1;
  }
  void prepend(char byte) {
    sum_ += code(byte) * power_;
    power_ *= k1;
  }
  // The four bytes from `bytes` on, after the text / before it.
  void append4(const char* bytes) {
    sum_ = sum_ * k4 + word(bytes);
    power_ *= k4;
  }
  void prepend4(const char* bytes) {
    sum_ += word(bytes) * power_;
    power_ *= k4;
  }
  std::uint32_t value() const { return mix(sum_); }

 private:
  static constexpr std::uint32_t k1 = 0x9E3779B1u, k2 = k1 * k1, k3 = k2 * k1, k4 = k2 * k2;

  // A byte's term is one more than its value, so that leading zero bytes still count.
  static std::uint32_t code(char byte) { return static_cast<unsigned char>(byte) + 1u; }
  static std::uint32_t word(const char* b) { return code(b[0]) * k3 + code(b[1]) * k2 + code(b[2]) * k1 + code(b[3]); }
  static std::uint32_t mix(std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    return h ^ (h >> 16);
  }

  std::uint32_t sum_ = 0;
  std::uint32_t power_ = 1;  // k1 to the text's length
};

// The hash of a whole key: what a KeyHash that `key` was appended to gives.
inline std::uint32_t hash_key(std::string_view key) {
  KeyHash hash;
  std::size_t i = 0;
  for (; i + 4 <= key.size(); i += 4) hash.append4(key.data() + i);
  for (; i < key.size(); ++i) hash.append(key[i]);
  return hash.value();
}

}  // namespace webmoat
