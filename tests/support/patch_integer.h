// The BSDIFF40 integer as the tests write it: eight bytes, the magnitude little-endian
// with the sign in the top bit of the last byte. Portable, so the native checks use it
// too; decode_patch_integer (filters/bspatch.h) reads it back.
#pragma once

#include <cstdint>
#include <string>

namespace webmoat::test {

// `negative_zero` sets the sign bit of 0: a form bsdiff never writes, which a reader
// must still take as 0.
inline std::string patch_integer(std::int64_t value, bool negative_zero = false) {
  const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((magnitude >> (8 * i)) & 0xFF);
  if (value < 0 || negative_zero) bytes[7] = static_cast<char>(bytes[7] | 0x80);
  return bytes;
}

}  // namespace webmoat::test
