// bzip2 bombs against the real chains: a few kilobytes that decode to 5 GiB, more than a
// 32-bit address space. Each must fail with a result code once the decoded output
// passes its bound, and leave the process able to load a real feed afterwards.
#include <windows.h>
#include <psapi.h>

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "filters/bspatch.h"
#include "filters/bzip2_stream.h"
#include "reliability/bzip2_bomb.h"
#include "reliability/feed_files.h"

namespace webmoat {
namespace {

using test::bzip2_of;
using test::patch_integer;

constexpr std::uint64_t kFiveGiB = std::uint64_t{5} << 30;

// A BSDIFF40 patch from three stored (compressed) blocks.
std::string patch_of(const std::string& control, const std::string& diff, const std::string& extra,
                     std::int64_t new_size) {
  return std::string("BSDIFF40", 8) + patch_integer(static_cast<std::int64_t>(control.size())) +
         patch_integer(static_cast<std::int64_t>(diff.size())) + patch_integer(new_size) + control + diff + extra;
}

class BzipBomb : public testing::Test {
 protected:
  static void SetUpTestSuite() { bomb_ = new std::string(test::make_bzip2_bomb(kFiveGiB)); }
  static void TearDownTestSuite() { delete bomb_; }

  // After a bomb the address space must be free again: a real feed still loads.
  // After a bomb the address space must be free again: a real feed still loads. And
  // the bomb must have stopped at its bound: without one it runs until the address
  // space is full (a peak of 1.8 GB in a 2 GB process under Wine), with it near 1 GiB.
  void expect_bounded_and_recovered() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters));
    std::printf("[ figures  ] peak working set so far %lu MB\n",
                static_cast<unsigned long>(counters.PeakWorkingSetSize >> 20));
    EXPECT_LT(counters.PeakWorkingSetSize, kMaxDecodedSize + (kMaxDecodedSize >> 2));

    const std::wstring path = folder_.path() + L"\\l_real.db";
    ASSERT_TRUE(test::write_file(path, test::feed_file_bytes(test::database_text(20000))));
    FeedFileReader reader;
    EXPECT_EQ(reader.read(path, nullptr).code(), WEBMOAT_OK);
  }

  static std::string* bomb_;
  test::TempFolder folder_;
};
std::string* BzipBomb::bomb_ = nullptr;

TEST_F(BzipBomb, TheBombIsSmallAndValid) {
  ASSERT_FALSE(bomb_->empty());
  EXPECT_LT(bomb_->size(), 8192u);
  // Decoded straight through libbzip2 into a buffer that is reused, it is one whole
  // stream of at least 5 GiB.
  bz_stream stream{};
  ASSERT_EQ(BZ2_bzDecompressInit(&stream, 0, 0), BZ_OK);
  std::string out(1 << 20, '\0');
  stream.next_in = const_cast<char*>(bomb_->data());
  stream.avail_in = static_cast<unsigned int>(bomb_->size());
  std::uint64_t decoded = 0;
  int status = BZ_OK;
  while (status == BZ_OK) {
    stream.next_out = out.data();
    stream.avail_out = static_cast<unsigned int>(out.size());
    status = BZ2_bzDecompress(&stream);
    decoded += out.size() - stream.avail_out;
  }
  BZ2_bzDecompressEnd(&stream);
  EXPECT_EQ(status, BZ_STREAM_END);
  EXPECT_GE(decoded, kFiveGiB);
}

TEST_F(BzipBomb, FeedFileReaderFailsAtTheBound) {
  const std::wstring path = folder_.path() + L"\\l_bomb.db";
  ASSERT_TRUE(test::write_file(path, test::encrypted(*bomb_)));
  for (const bool building_table : {false, true}) {  // building it is how a load reads
    SCOPED_TRACE(building_table);
    FeedFileReader reader;
    TableReading table;
    const FeedFileReader::SinkForRead sink = [&table] { return table.begin(); };
    const Status read =
        reader.read(path, building_table ? sink : nullptr, FeedFileReader::Text::kSinkTakesAll);
    EXPECT_EQ(read.code(), WEBMOAT_ERROR_DATA);
    EXPECT_EQ(read.reason(), L"Decompress: decodes past the bound");
  }
  expect_bounded_and_recovered();
}

TEST_F(BzipBomb, PatchBlocksFailAtTheirBounds) {
  const std::string empty_block = bzip2_of(std::string());
  const std::string one_triple = bzip2_of(patch_integer(1) + patch_integer(0) + patch_integer(0));
  const struct {
    const char* name;
    std::string patch;
    std::wstring reason;
  } rows[] = {
      // The diff block may hold no more than the new size, here the largest allowed.
      // The decoder's own bound is met first: it equals that new size.
      {"diff block bomb", patch_of(one_triple, *bomb_, empty_block, std::int64_t{1} << 30),
       std::wstring(kDiffBlockStage) + L": decodes past the bound"},
      {"extra block bomb", patch_of(one_triple, bzip2_of("x"), *bomb_, std::int64_t{1} << 30),
       std::wstring(kExtraBlockStage) + L": " + patch_check::kBlockTooLarge},
      // Triples of zeros never advance; the triple count is bounded by the new size.
      {"control block bomb", patch_of(*bomb_, bzip2_of("x"), empty_block, 1),
       std::wstring(kControlBlockStage) + L": " + patch_check::kTooManyTriples},
      // A new size past the bound fails before any block is decoded.
      {"new size past the bound", patch_of(one_triple, *bomb_, *bomb_, (std::int64_t{1} << 30) + 1),
       patch_check::kNewTooLarge},
  };
  const std::string old_data = "y";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MemoryStream output;
    FilterFailure failure;
    EXPECT_FALSE(apply_patch(output, row.patch, old_data, failure));
    EXPECT_EQ(output.size(), 0u);
    EXPECT_EQ(failure.text(), row.reason);
  }
  expect_bounded_and_recovered();
}

}  // namespace
}  // namespace webmoat
