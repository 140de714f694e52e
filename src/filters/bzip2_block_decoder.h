// A decoder of one bzip2 block, read straight from the stream's bytes: the block
// decoder of bzip2_parallel_decoder.h runs one per thread in place of a libbzip2 state.
//
// A block, after its 48-bit magic and 32-bit CRC, is (bits, most significant first):
//   1      randomised (this decoder declines such a block: no current encoder writes one)
//   24     origin pointer: the row of the sorted rotations that holds the text
//   16     which of the 16 ranges of 16 byte values occur; 16 bits for each range set
//   3      number of Huffman tables, 2 to 6
//   15     number of selectors, 1 and more; then each selector, move-to-front coded in
//          unary (a 1 bit per step, then a 0), each naming the table of 50 symbols
//   tables for each: a 5-bit start length, then for each symbol of the alphabet
//          (the bytes in use, RUNA, RUNB and end of block) the change from the last
//          length: 10 adds one, 11 takes one away, 0 ends it; lengths 1 to 20
//   symbols Huffman coded, 50 per selector, up to end of block: RUNA and RUNB give a
//          run of the front byte (bijective base 2, least significant digit first),
//          symbol k + 1 moves the k-th byte of the move-to-front list to its front
// The symbols make the last column of the Burrows-Wheeler matrix; walking it back from
// the origin pointer gives the block's bytes, which are a run-length code of the text:
// after four equal bytes a count byte adds 0 to 255 more of them.
//
// The decoder gives the bytes libbzip2 gives for the same block, or fails: it checks
// every count, length, selector, run and pointer before it uses one (so no input makes
// it read or write outside its buffers), and it also fails where libbzip2 would
// succeed on input that no encoder writes (a randomised block, more than 18,002
// selectors, code lengths too short to give every symbol a code), so that a failure
// always means "let libbzip2 decide".
// One object is used by one thread at a time; it keeps its buffers from block to block.
// Portable (no platform header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filters/bzip2_state.h"

namespace webmoat {

struct Bzip2BlockCoding;

class Bzip2BlockDecoder {
 public:
  // Buffers come from `scratch` when given (it must outlive the decoder).
  explicit Bzip2BlockDecoder(const Bzip2Memory* scratch = nullptr);
  ~Bzip2BlockDecoder();
  Bzip2BlockDecoder(const Bzip2BlockDecoder&) = delete;
  Bzip2BlockDecoder& operator=(const Bzip2BlockDecoder&) = delete;

  // Reads the block whose magic starts at bit `begin` of `stream` and whose coded bits
  // end exactly at bit `end`, in a stream of block size `block_size` (1 to 9). Reads
  // the bytes of `stream` from the one of bit `begin` to at most 8 past the one of
  // bit `end`; none of them once it returns. False when the block is not one this
  // decoder takes (above); may throw std::bad_alloc.
  bool read(std::string_view stream, std::uint64_t begin, std::uint64_t end, unsigned block_size);

  // The text of the block last read, in place of what `text` held. False, with `text`
  // empty, when its run-length code or its CRC is wrong, or when the text would be
  // longer than `limit` (found before any of it is made); may throw std::bad_alloc.
  bool write(std::string& text, std::uint64_t limit = UINT64_MAX);
  // The same text, made in the decoder's own buffers (behind the walked rows, where
  // they have room): `text` views it until the next read(). For a caller that takes the
  // text up at once, which then costs no block of its own. The same failures as write().
  bool write_here(std::string_view& text, std::uint64_t limit = UINT64_MAX);
  // Whether the buffer that walks use stays from block to block (the default) or goes
  // after each walk, so that the decoder holds it only while it walks.
  void keep_walk_buffer(bool keep) { keep_walked_ = keep; }

 private:
  template <typename T>
  using Buffer = std::vector<T, Bzip2ScratchAllocator<T>>;

  bool walk(const unsigned char*& bytes);
  bool walk_block(const unsigned char*& bytes, std::size_t& length, std::uint64_t limit);
  bool text_length(const unsigned char* bytes, std::size_t& length) const;
  void undo_runs(const unsigned char* bytes, char* text) const;

  std::unique_ptr<Bzip2BlockCoding> coding_;  // the tables and selectors of the block being read
  Buffer<std::uint32_t> tt_;          // the last column, then each row's byte and successor
  Buffer<unsigned char> walked_;      // the walks' bytes
  Buffer<char> text_;                 // write_here()'s text when the rows' table has no room for it
  std::uint32_t counts_[256] = {};    // how often each byte occurs in the block
  std::uint32_t size_ = 0;            // bytes in the block
  std::uint32_t origin_ = 0;
  std::uint32_t stored_crc_ = 0;
  bool ready_ = false;                // a block was read and not written yet
  bool keep_walked_ = true;
};

// The CRC of bzip2 (CRC-32, polynomial 0x04C11DB7, most significant bit first, start
// and end inverted) of `bytes`.
std::uint32_t bzip2_crc(const void* bytes, std::size_t count);

}  // namespace webmoat
