// Compress and Decompress over libbzip2.
#include "filters/compress.h"

#include <gtest/gtest.h>

#include <string>

#include "filter_test_support.h"

namespace webmoat {
namespace {

using test::database_text;
using test::random_bytes;

// Runs Compress and Decompress over texts, damaged data and failing sources, checking the result
// code and, where a run succeeds, the bytes. The first test chains both filters, so one run() on
// the last drives the pair. The Decompress tests take their streams from test::bzip2, which calls
// libbzip2 directly, so a mistake shared by both filters would still show.
struct Decoded {
  Result result;
  std::string bytes;
};

// Drains the output whatever the result, so callers check result before relying on bytes.
Decoded decompress(const std::string& compressed) {
  ViewSource input(compressed);
  Decompress decompress(nullptr, &input);
  const Result result = decompress.run();
  return {result, test::drain(decompress.output())};
}

TEST(Compress, RoundTripsEveryLengthAndStartsWithBlockSizeFive) {
  const std::string inputs[] = {"",
                                "x",
                                random_bytes(4095, 1),
                                random_bytes(4096, 2),
                                random_bytes(4097, 3),
                                database_text(60000)};  // ~2 MB: several 500,000-byte blocks
  for (const std::string& plain : inputs) {
    SCOPED_TRACE(plain.size());
    ViewSource input(plain);
    Compress compress(nullptr, &input);
    Decompress decompress(&compress, nullptr);
    ASSERT_EQ(decompress.run(), WEBMOAT_OK);
    // A long output can lie in several pieces, so join() comes before view().
    ASSERT_TRUE(compress.output().join());
    EXPECT_EQ(compress.output().view().substr(0, 4), "BZh5");
    ASSERT_TRUE(decompress.output().join());
    EXPECT_EQ(decompress.output().view(), plain);
  }
  // Guards the last input: at 1,500,000 bytes or fewer it would no longer span several blocks.
  EXPECT_GT(database_text(60000).size(), 3u * 500000u);
}

TEST(Decompress, ReadsWhatTheLibraryWritesWithOtherBlockSizes) {
  const std::string plain = database_text(30000, 5);
  for (const int block_size : {1, 5, 9}) {
    SCOPED_TRACE(block_size);
    const Decoded decoded = decompress(test::bzip2(plain, block_size));
    EXPECT_EQ(decoded.result, WEBMOAT_OK);
    EXPECT_EQ(decoded.bytes, plain);
  }
}

TEST(Decompress, FailsOnEveryTruncation) {
  const std::string compressed = test::bzip2(database_text(200, 9));
  // The last round cuts everything, so empty input must fail too. A cut of 1 takes only the end of
  // the stream's trailer: complete block data alone is not enough.
  for (std::size_t cut = 1; cut <= compressed.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(decompress(compressed.substr(0, compressed.size() - cut)).result, WEBMOAT_ERROR_DATA);
  }
}

TEST(Decompress, BadInputFails) {
  std::string damaged = test::bzip2(database_text(2000, 3));
  damaged[damaged.size() / 2] ^= 0x55;
  // The first four bytes form a valid header, so the rejection has to come from what follows.
  std::string not_bzip2 = "BZh5 but nothing else that would make sense here";
  for (const std::string* input : {&damaged, &not_bzip2}) {
    EXPECT_EQ(decompress(*input).result, WEBMOAT_ERROR_DATA);
  }
  test::BrokenSource broken(100);
  Decompress from_broken(nullptr, &broken);
  EXPECT_EQ(from_broken.run(), WEBMOAT_ERROR_DATA);
}

TEST(Decompress, StopsAfterTheFirstOfTwoStreams) {
  const std::string first = database_text(1000, 1);
  const std::string second = database_text(1000, 2);
  const Decoded decoded = decompress(test::bzip2(first) + test::bzip2(second));
  EXPECT_EQ(decoded.result, WEBMOAT_OK);
  EXPECT_EQ(decoded.bytes, first);
  // Trailing bytes that are not bzip2 at all are not looked at either.
  EXPECT_EQ(decompress(test::bzip2(first) + "junk").bytes, first);
}

TEST(Compress, ReadErrorFails) {
  // Zeros compress without complaint, so only the read error can fail this run.
  test::BrokenSource broken(10000);
  Compress compress(nullptr, &broken);
  EXPECT_EQ(compress.run(), WEBMOAT_ERROR_DATA);
}

}  // namespace
}  // namespace webmoat
