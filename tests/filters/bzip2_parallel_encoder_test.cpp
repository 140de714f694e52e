// Block-by-block bzip2 encoding on several threads: it must give Compress's bytes
// exactly, or fail so that Compress runs.
#include "filters/bzip2_parallel_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bzip2_test_support.h"
#include "filter_test_support.h"
#include "filters/compress.h"

namespace webmoat {
namespace {

using test::compress_sequentially;
using test::count_blocks;
using test::database_text;
using test::decompress_sequentially;
using test::kRequest;
using test::split;

constexpr std::size_t kBlockSymbols = 499981;  // a block of block size 5 ends here

// Two bytes taking turns make one run-length symbol each, so the first block ends at
// the byte with index kBlockSymbols, the second kBlockSymbols bytes later. A prefix of
// `units` runs of 254 'c' and a 'd' (6 symbols for 255 bytes) moves both ends by 249
// bytes per unit.
std::string alternating(std::size_t length, std::size_t units = 0) {
  std::string text;
  for (std::size_t u = 0; u < units; ++u) text += std::string(254, 'c') + 'd';
  for (std::size_t i = 0; text.size() < length; ++i) text += i % 2 ? 'b' : 'a';
  text.resize(length);
  return text;
}

// Short runs of four letters (runs of 1 to 4 bytes code differently) and now and then
// a run longer than 255 bytes, which the run-length stage cuts at 255.
std::string with_runs(std::size_t length) {
  std::string text;
  std::uint32_t state = 7;
  while (text.size() < length) {
    state = state * 1103515245u + 12345u;
    const std::size_t run = (state >> 20) % 1024 == 0 ? 200 + (state >> 8) % 400 : 1;
    text.append(run, static_cast<char>('a' + (state >> 16) % 4));
  }
  text.resize(length);
  return text;
}

// A run of 600 bytes whose 256th byte (where the run-length stage cuts it) ends the
// first block: the second block starts inside the run.
std::string run_across_block_end() {
  std::string text = alternating(kBlockSymbols - 3);
  text += std::string(600, 'c');
  return text + alternating(100000);
}

struct EncodeCase {
  const char* name;
  std::string plain;
  std::size_t sequential_blocks;  // 0: not counted (a large stream)
};

TEST(Bzip2ParallelEncoder, EncodeGivesCompressBytesExactly) {
  // The second block's end falls at byte 2 * kBlockSymbols: the text's last byte, the
  // one before it, or the one after it. A last byte that fills a block stays in it when
  // it goes in with BZ_FINISH, and opens a block of its own when the text is a whole
  // number of requests (it went in with BZ_RUN). 2893 of the 249-byte moves later the
  // second end is the last byte of a text of 1,720,320 = 420 * 4096 bytes.
  const std::size_t edge = 2 * kBlockSymbols + 1;
  const EncodeCase cases[] = {
      {"database text of several blocks", database_text(60000), 0},
      {"runs of every length", with_runs(3000000), 0},
      {"a block ends inside a run", run_across_block_end(), 2},
      {"second block ends before the last byte", alternating(edge - 1), 2},
      {"second block ends at the last byte, BZ_FINISH", alternating(edge), 2},
      {"a third block of the last two bytes", alternating(edge + 1), 3},
      {"second block ends at the last byte, BZ_RUN", alternating(edge + 2893 * 249, 2893), 3},
  };
  ASSERT_EQ((edge + 2893 * 249) % kRequest, 0u);
  for (const EncodeCase& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string expected = compress_sequentially(row.plain);
    if (row.sequential_blocks != 0) {
      EXPECT_EQ(count_blocks(expected), row.sequential_blocks);
    }
    const struct {
      unsigned threads;
      std::size_t piece;
    } runs[] = {{1, row.plain.size()}, {3, 65536}};
    for (const auto& run : runs) {
      SCOPED_TRACE(testing::Message() << run.threads << " threads, pieces of " << run.piece);
      std::string encoded;
      ASSERT_TRUE(encode_bzip2_blocks(split(row.plain, run.piece), kRequest, run.threads, encoded));
      EXPECT_TRUE(encoded == expected);
    }
  }
}

// The stream goes to the sink in order while later blocks encode: its parts, joined,
// are Compress's bytes; a sink that refuses a part stops the encoding and is not called
// again.
TEST(Bzip2ParallelEncoder, EncodeHandsTheStreamOnAsItIsJoined) {
  const std::string plain = database_text(60000);
  const std::string expected = compress_sequentially(plain);
  for (const unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> parts;
    const EncodedBytes keep = [&](std::string&& part) {
      parts.push_back(std::move(part));
      return true;
    };
    ASSERT_TRUE(encode_bzip2_blocks(split(plain, 65536), kRequest, threads, keep));
    EXPECT_GT(parts.size(), 2u);  // one part a block, and the trailer
    std::string joined;
    for (const std::string& part : parts) joined += part;
    EXPECT_TRUE(joined == expected);

    std::size_t calls = 0;
    const EncodedBytes refuse_second = [&](std::string&&) { return ++calls < 2; };
    EXPECT_FALSE(encode_bzip2_blocks(split(plain, 65536), kRequest, threads, refuse_second));
    EXPECT_EQ(calls, 2u);
  }
}

TEST(Bzip2ParallelEncoder, EncodeOfOneBlockAndOfNothing) {
  for (const std::string& plain : {database_text(1000), std::string("x")}) {
    SCOPED_TRACE(plain.size());
    std::string encoded;
    ASSERT_TRUE(encode_bzip2_blocks(split(plain, 100), kRequest, 2, encoded));
    EXPECT_TRUE(encoded == compress_sequentially(plain));
  }
  std::string encoded;
  EXPECT_FALSE(encode_bzip2_blocks({}, kRequest, 2, encoded));  // no block: Compress writes it
}

// Through the filters, with in-memory inputs as the feed chains have them: the same
// bytes as from a source that is not in memory, also when the text arrives in pieces.
TEST(Bzip2ParallelEncoder, FiltersOnMemoryInputsMatchTheSequentialFilters) {
  const std::string plain = database_text(80000);
  const std::string expected = compress_sequentially(plain);
  MemoryStream text;
  for (const std::string_view piece : split(plain, 100000)) ASSERT_TRUE(text.write(piece.data(), piece.size()));
  Compress compress(nullptr, &text);
  Decompress decompress(&compress, nullptr);
  ASSERT_EQ(decompress.run(), WEBMOAT_OK);
  EXPECT_TRUE(test::drain(compress.output()) == expected);
  EXPECT_TRUE(test::drain(decompress.output()) == plain);

  std::string damaged = expected;
  damaged[expected.size() / 3] ^= 0x04;
  MemoryStream damaged_input;
  ASSERT_TRUE(damaged_input.adopt(std::string(damaged)));
  Decompress refused(nullptr, &damaged_input);
  EXPECT_EQ(refused.run(), WEBMOAT_ERROR_DATA);  // the sequential decoder's verdict
  EXPECT_EQ(decompress_sequentially(expected), plain);
}

}  // namespace
}  // namespace webmoat
