// Helpers for the tests of the parallel bzip2 coders: the sequential filters as the
// reference and a few ways to cut a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "filter_test_support.h"
#include "filters/bzip2_blocks.h"
#include "filters/compress.h"

namespace webmoat::test {

inline constexpr std::size_t kRequest = 4096;  // what Compress reads at a time

// The sequential reference: Compress reading from a source that is not in memory.
inline std::string compress_sequentially(const std::string& plain) {
  ViewSource input(plain);
  Compress compress(nullptr, &input);
  EXPECT_EQ(compress.run(), WEBMOAT_OK);
  return drain(compress.output());
}

inline std::string decompress_sequentially(const std::string& compressed) {
  ViewSource input(compressed);
  Decompress decompress(nullptr, &input);
  EXPECT_EQ(decompress.run(), WEBMOAT_OK);
  return drain(decompress.output());
}

// Block magics at every bit position: only for small streams.
inline std::size_t count_blocks(const std::string& compressed) {
  std::size_t blocks = 0;
  for (std::uint64_t bit = 32; bit + 48 <= 8 * compressed.size(); ++bit) {
    blocks += bzip2_bits::read(compressed, bit, 48) == bzip2_bits::kBlockMagic;
  }
  return blocks;
}

inline std::vector<std::string_view> split(const std::string& text, std::size_t piece) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < text.size(); at += piece) pieces.push_back(std::string_view(text).substr(at, piece));
  return pieces;
}

}  // namespace webmoat::test
