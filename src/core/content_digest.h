// A 128-bit digest of a byte sequence and its length, for telling whether two files hold
// the same bytes: the database keeps the digest of the feed file its table came from, so
// that a load of that very file keeps the table instead of decoding it again.
// Not a cryptographic hash. That is enough here: feed files are only ever produced by
// the library's own decode, so the worst a crafted collision could do is keep a table
// that a genuine feed file produced.
// Portable (no platform header). One owner; feed bytes in any split give one digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace webmoat {

class ContentDigest {
 public:
  void update(const void* bytes, std::size_t count);
  // 24 bytes: the two lanes and the length. The digest object can go on afterwards.
  std::string value() const;

 private:
  void mix_word(std::uint64_t word);

  std::uint64_t lane_a_ = 0x243F6A8885A308D3ull;
  std::uint64_t lane_b_ = 0x13198A2E03707344ull;
  std::uint64_t length_ = 0;
  unsigned char tail_[8] = {};
  std::size_t tail_size_ = 0;
};

}  // namespace webmoat
