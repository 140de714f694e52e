// Encoding a text into one bzip2 stream (bzip2_blocks.h) block by block on several
// threads. It gives exactly the bytes of the sequential encoder (Compress), or reports
// failure: the caller then runs Compress. It uses as many threads as it is given, the
// calling thread included (helper_threads.h); no helper works on a block once it returns.
// Portable (no platform header).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "filters/bzip2_blocks.h"

namespace webmoat {

// Takes the bytes of an encoded stream, in order, on the thread that called the encoder,
// while later blocks may still be encoding. False refuses them and stops the encoding.
using EncodedBytes = std::function<bool(std::string&& bytes)>;

// Encodes the bytes of `pieces`, taken as one text, into one bzip2 stream of block size
// 5: byte for byte what Compress writes when it reads the same bytes from an in-memory
// stream in requests of `request` bytes. One thread finds where the blocks end while
// the others encode the blocks found so far; the calling thread, between blocks of its
// own, joins the encoded blocks in order and hands the stream to `sink` as it grows. False
// for an empty text (a stream without blocks), when memory fails and when the sink
// refuses bytes; the sink may have taken some of the stream by then. Never throws.
bool encode_bzip2_blocks(const std::vector<std::string_view>& pieces, std::size_t request, unsigned threads,
                         const EncodedBytes& sink) noexcept;
// The same, the whole stream in `out` (left as it was on failure).
bool encode_bzip2_blocks(const std::vector<std::string_view>& pieces, std::size_t request, unsigned threads,
                         std::string& out) noexcept;

}  // namespace webmoat
