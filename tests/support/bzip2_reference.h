// libbzip2 as the reference that the block decoder is held to: a whole stream decoded
// by the library, the blocks of a stream found by their magics, and one block decoded
// by the library alone (wrapped as a stream of its own, with a trailer whose combined
// CRC is the block's). Portable: the fuzz target and the tests under Wine share it.
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filters/bzip2_blocks.h"

namespace webmoat::test {

// The first stream of `stream`, decoded by libbzip2; false for any error (the text is
// then what was decoded before it). Stops past `limit` bytes of text.
inline bool libbzip2_decompress(std::string_view stream, std::string& text, std::size_t limit = 1u << 30) {
  text.clear();
  bz_stream state{};
  if (BZ2_bzDecompressInit(&state, 0, 0) != BZ_OK) return false;
  state.next_in = const_cast<char*>(stream.data());
  state.avail_in = static_cast<unsigned int>(stream.size());
  char out[65536];
  int status = BZ_OK;
  while (status == BZ_OK && text.size() <= limit) {
    state.next_out = out;
    state.avail_out = sizeof out;
    status = BZ2_bzDecompress(&state);
    text.append(out, sizeof out - state.avail_out);
    if (status == BZ_OK && state.avail_in == 0 && state.avail_out > 0) break;  // cut short
  }
  BZ2_bzDecompressEnd(&state);
  return status == BZ_STREAM_END;
}

// Where the blocks of a stream begin, in bits, by their magic at any bit position,
// up to the end magic; `end` gets the end magic's position (0: none). For small
// streams: every bit position is tried.
inline std::vector<std::uint64_t> block_starts(std::string_view stream, std::uint64_t& end) {
  using namespace bzip2_bits;
  std::vector<std::uint64_t> starts;
  end = 0;
  for (std::uint64_t bit = kHeaderBits; bit + kMagicBits + kCrcBits <= 8 * stream.size(); ++bit) {
    const std::uint64_t value = read(stream, bit, kMagicBits);
    if (value == kBlockMagic) starts.push_back(bit);
    if (value == kEndMagic) {
      end = bit;
      break;
    }
  }
  return starts;
}

// The block [begin, end) of `stream` decoded by libbzip2 alone.
inline bool libbzip2_block(std::string_view stream, std::uint64_t begin, std::uint64_t end, std::string& text) {
  using namespace bzip2_bits;
  std::string wrapped(stream.substr(0, 4));
  Writer writer(wrapped);
  writer.put_bits(stream, begin, end - begin);
  writer.put(kEndMagic >> 16, 32);
  writer.put(kEndMagic & 0xFFFF, 16);
  writer.put(read(stream, begin + kMagicBits, kCrcBits), kCrcBits);
  writer.finish();
  return libbzip2_decompress(wrapped, text);
}

}  // namespace webmoat::test
