// BSDIFF40 application: patch integers, hand-built patches that succeed in unusual ways,
// and every way a patch can be refused. Patches are built here from decoded parts.
#include "filters/bspatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "filter_test_support.h"
#include "filters/compress.h"
#include "filters/md5_filter.h"
#include "filters/patch.h"

namespace webmoat {
namespace {

using test::build_patch;
using test::control_data;
using test::header;
using test::PatchParts;
using test::patch_integer;
using test::Triple;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();  // 2^63 - 1
// One more than the largest value accepted in a header field.
constexpr std::int64_t k2to31 = std::int64_t{1} << 31;

const std::string kOld = "abcdefghij";

// new = "abce" (diff + old) "XYZ" (extra) "ghi" (old after a step of 2).
PatchParts base_parts() {
  PatchParts parts;
  // A triple holds the bytes to add from diff and old data, the bytes to copy from extra, and the
  // step of the old position. Here 4 + 3 + 3 + 0 makes the new size of 10, and the adds use 4 + 3
  // = 7 diff bytes. After the first add the old position is 4, and the step of 2 moves it to 6,
  // the "g".
  parts.control = control_data({{4, 3, 2}, {3, 0, 0}});
  parts.diff = std::string("\0\0\0\1\0\0\0", 7);
  parts.extra = "XYZ";
  parts.new_size = 10;
  return parts;
}

struct Applied {
  bool result;
  std::string bytes;
};

Applied apply(const std::string& patch, const std::string& old_data = kOld) {
  MemoryStream output;
  FilterFailure failure;
  const bool result = apply_patch(output, patch, old_data, failure);
  // Holds for each patch applied through this helper: a failure is recorded exactly when the
  // result is false, and the output is one block.
  EXPECT_EQ(failure.failed(), !result);
  EXPECT_TRUE(output.contiguous());
  return {result, std::string(output.view())};
}

TEST(DecodePatchInteger, SignAndMagnitude) {
  struct Row {
    std::string bytes;
    std::int64_t value;
  };
  // The low byte comes first, and the top bit of the last byte is the sign, with the other 63 bits
  // as magnitude. This is not two's complement: eight 0xFF bytes mean -(2^63 - 1) and not -1, and
  // zero has two forms.
  const Row rows[] = {
      {std::string(8, '\0'), 0},
      {patch_integer(0, true), 0},  // -0
      {patch_integer(1), 1},
      {std::string("\1\0\0\0\0\0\0\x80", 8), -1},
      {patch_integer(256), 256},
      {std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8), 0x0102030405060708},
      {std::string(7, '\xFF') + "\x7F", kMax},
      {std::string(8, '\xFF'), -kMax},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(decode_patch_integer(reinterpret_cast<const unsigned char*>(row.bytes.data())), row.value);
  }
}

TEST(ApplyPatch, Succeeds) {
  PatchParts outside = base_parts();
  // Old positions past the end (8..11) and before the start (-2..1) keep their diff
  // byte; the negative step reads old bytes an earlier triple used.
  outside.control = control_data({{2, 0, 6}, {4, 0, -14}, {4, 0, 0}});
  // Traced: "ab" plus 1 gives "bc", and the step of 6 leads to position 8. There "ij" plus 1 gives
  // "jk", while Q and R meet no old bytes. Position 12 - 14 = -2 leaves S and T as they are, then
  // "ab" is read again as "bc".
  outside.diff = std::string("\1\1\1\1QRST\1\1", 10);
  outside.extra = "";

  PatchParts leftovers = base_parts();
  // The surplus stays inside the other limits: 9 diff bytes and 5 extra bytes do not exceed the
  // new size of 10, beyond which a block is refused.
  leftovers.control += control_data({{5, 5, 5}}) + "partial";
  leftovers.diff += "uu";
  leftovers.extra += "uu";

  PatchParts far_away = base_parts();  // a huge step that does not overflow leaves the old data
  // The position goes from 1 to kMax - 19, and the nine adds take it to kMax - 10, so neither they
  // nor the step back by kMax overflow.
  far_away.control = control_data({{1, 0, kMax - 20}, {9, 0, -kMax}});
  // The literal is split because "\0123" would be read as the octal escape \012 followed by a 3.
  far_away.diff = std::string("\0" "123456789", 10);
  far_away.extra = "";

  PatchParts empty_new;
  empty_new.new_size = 0;

  struct Row {
    const char* name;
    std::string patch;
    std::string old_data;
    std::string expected;
  };
  // With control and diff lengths of zero, all three blocks start at byte 32, right behind the
  // header, so one empty stream can stand for each of them.
  const std::string empty_stream = test::bzip2("");
  const Row rows[] = {
      {"base", build_patch(base_parts()), kOld, "abceXYZghi"},
      {"other old data of the same size", build_patch(base_parts()), "ABCDEFGHIJ", "ABCEXYZGHI"},
      {"shorter old data", build_patch(base_parts()), "ab", std::string("ab\0\1XYZ\0\0\0", 10)},
      {"old positions outside the old data", build_patch(outside), kOld, "bcjkQRSTbc"},
      {"leftover control, diff and extra are ignored", build_patch(leftovers), kOld, "abceXYZghi"},
      {"far old positions", build_patch(far_away), kOld, "a123456789"},
      {"new size 0", build_patch(empty_new), kOld, ""},
      {"new size 0, empty old data", build_patch(empty_new), "", ""},
      {"-0 in every header field, one shared empty block",
       std::string("BSDIFF40", 8) + patch_integer(0, true) + patch_integer(0, true) + patch_integer(0, true) +
           empty_stream,
       kOld, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Applied applied = apply(row.patch, row.old_data);
    EXPECT_TRUE(applied.result);
    EXPECT_EQ(applied.bytes, row.expected);
  }
}

struct FailureRow {
  std::string name;
  std::string patch;
  std::wstring reason;  // the failure's text
};

// A failure met in a block: the block's stage, then the reason.
std::wstring in_block(const wchar_t* stage, const wchar_t* reason) { return std::wstring(stage) + L": " + reason; }
std::wstring bzip2_status(const wchar_t* stage, const wchar_t* status) {
  return in_block(stage, (std::wstring(L"BZ2_bzDecompress ") + status).c_str());
}
constexpr const wchar_t* kEndsInside = L"input ends inside the stream";

// Rows come from two sides. with_parts changes decoded parts and builds a fresh patch, so the
// header matches its blocks and the fault lies in the decoded data. with_header keeps the
// compressed blocks of the good patch and replaces just the 32 header bytes in front of them.
std::vector<FailureRow> failure_rows() {
  std::vector<FailureRow> rows;
  const std::string good = build_patch(base_parts());
  // The change is a plain function pointer, so the lambdas passed in cannot capture anything.
  auto with_parts = [&rows](std::string name, std::wstring reason, void (*change)(PatchParts&)) {
    PatchParts parts = base_parts();
    change(parts);
    rows.push_back({std::move(name), build_patch(parts), std::move(reason)});
  };
  auto with_header = [&rows, &good](std::string name, std::wstring reason, std::int64_t control, std::int64_t diff,
                                    std::int64_t new_size) {
    rows.push_back({std::move(name), header(control, diff, new_size) + good.substr(32), std::move(reason)});
  };
  using namespace patch_check;
  // Compressed lengths are read back from the good patch, at bytes 8 and 16, because they depend
  // on what bzip2 produced.
  const std::int64_t control_length = test::decode_length(good, 8);
  const std::int64_t diff_length = test::decode_length(good, 16);

  rows.push_back({"empty", "", kTooShort});
  rows.push_back({"31 bytes", good.substr(0, 31), kTooShort});
  // Long enough for the header check, but the lengths in it now point past the end of the patch.
  rows.push_back({"header only", good.substr(0, 32), kBlockOffset});
  for (int i = 0; i < 8; ++i) {
    std::string bad = good;
    bad[i] ^= 0x20;
    rows.push_back({"signature byte " + std::to_string(i), bad, kSignature});
  }
  for (int field = 0; field < 3; ++field) {
    std::string bad = good;
    // The last byte of a field holds its sign: bytes 15, 23 and 31. The values are not zero, so
    // they turn negative, unlike the -0 fields that are accepted.
    bad[8 + 8 * field + 7] |= 0x80;
    rows.push_back({"sign bit in header field " + std::to_string(field), bad, kHeaderValue});
  }
  with_header("new size 2^31", kHeaderValue, control_length, diff_length, k2to31);
  // Passes the range check of the header field and is refused by the later comparison with the
  // size of the blocks.
  with_header("new size 2^31 - 1 with ten bytes of blocks", kNewTooLarge, control_length, diff_length, k2to31 - 1);
  with_header("control length 2^31", kHeaderValue, k2to31, diff_length, 10);
  with_header("diff length 2^31", kHeaderValue, control_length, k2to31, 10);
  // Each length is in range by itself, but 32 + 2^30 + (2^30 - 32) is 2^31, so the sum has to be
  // checked as well.
  with_header("block offsets reach 2^31", kBlockOffset, k2to31 / 2, k2to31 / 2 - 32, 10);
  with_header("control length 2^63 - 1", kHeaderValue, kMax, diff_length, 10);
  with_header("diff length -(2^63 - 1)", kHeaderValue, control_length, -kMax, 10);
  with_header("new size 2^63 - 1", kHeaderValue, control_length, diff_length, kMax);
  with_header("control length past the end", kBlockOffset, static_cast<std::int64_t>(good.size()), diff_length, 10);
  // The diff length takes up all bytes after the control block, so the extra block starts exactly
  // at the end. That offset is still allowed, and the failure comes from decoding nothing.
  with_header("extra block at the very end (empty)", in_block(kExtraBlockStage, kEndsInside), control_length,
              static_cast<std::int64_t>(good.size()) - 32 - control_length, 10);
  // One byte too many for the control block makes the diff block start behind the first byte of
  // its bzip2 signature.
  with_header("lengths that miss the blocks' starts", bzip2_status(kDiffBlockStage, L"BZ_DATA_ERROR_MAGIC (-5)"),
              control_length + 1, diff_length, 10);
  {
    std::string damaged = good;
    // The middle of the block is hit, which leaves the stream's signature intact and gives a data
    // error in place of a magic error.
    damaged[32 + control_length + diff_length / 2] ^= 0x11;
    rows.push_back({"damaged diff block", damaged, bzip2_status(kDiffBlockStage, L"BZ_DATA_ERROR (-4)")});
    rows.push_back({"extra block cut short", good.substr(0, good.size() - 3), in_block(kExtraBlockStage, kEndsInside)});
  }
  // The single triple makes 4 + 3 = 7 of the 10 new bytes.
  with_parts("control data runs out", kIncomplete, [](PatchParts& p) { p.control = control_data({{4, 3, 2}}); });
  with_parts("control data ends inside a triple", kIncomplete,
             [](PatchParts& p) { p.control = control_data({{4, 3, 2}}) + patch_integer(3); });
  const std::wstring add_length = in_block(kControlBlockStage, kAddLength);
  const std::wstring copy_length = in_block(kControlBlockStage, kCopyLength);
  const std::wstring old_position = in_block(kControlBlockStage, kOldPosition);
  // Ten diff bytes are the most the block may hold here, so the length of the add is what gets
  // refused and not the size of the block.
  with_parts("add one past the new size", add_length, [](PatchParts& p) {
    p.control = control_data({{11, 0, 0}});
    p.diff = std::string(10, '\0');
  });
  // 4 + 7 is 11. All seven extra bytes are present, so the copy does not fail for lack of data.
  with_parts("copy one past the new size", copy_length, [](PatchParts& p) {
    p.control = control_data({{4, 7, 0}});
    p.extra = std::string(7, 'x');
  });
  with_parts("negative add", add_length, [](PatchParts& p) { p.control = control_data({{-1, 3, 2}, {3, 0, 0}}); });
  with_parts("negative copy", copy_length, [](PatchParts& p) { p.control = control_data({{4, -3, 2}, {3, 0, 0}}); });
  with_parts("add 2^63 - 1", add_length, [](PatchParts& p) { p.control = control_data({{kMax, 0, 0}}); });
  // The first add takes four of the five diff bytes, and the second wants three with one left. The
  // longer extra block keeps both blocks together above the new size, so only the diff is short.
  with_parts("diff runs out", in_block(kControlBlockStage, kDiffRunsOut), [](PatchParts& p) {
    p.diff = std::string(5, '\0');
    p.extra = "XYZ" + std::string(7, 'e');
  });
  with_parts("extra runs out", in_block(kControlBlockStage, kExtraRunsOut), [](PatchParts& p) {
    p.extra = "XY";
    p.diff += std::string(3, '\0');
  });
  // The old position is 4 after the first add, and 4 + (2^63 - 1) no longer fits.
  with_parts("old step that overflows", old_position, [](PatchParts& p) {
    p.control = control_data({{4, 3, kMax}, {3, 0, 0}});
  });
  // Two steps are needed: from position 4 a step of -kMax still fits. After one more add the
  // position is 5 - kMax, and the second step goes below the 64-bit range.
  with_parts("old step that underflows", old_position, [](PatchParts& p) {
    p.control = control_data({{4, 3, -kMax}, {1, 0, -kMax}, {2, 0, 0}});
  });
  with_parts("diff block longer than the new size", in_block(kDiffBlockStage, kBlockTooLarge),
             [](PatchParts& p) { p.diff = std::string(11, '\0'); });
  with_parts("extra block longer than the new size", in_block(kExtraBlockStage, kBlockTooLarge),
             [](PatchParts& p) { p.extra = std::string(11, 'x'); });
  // Triples that produce nothing would otherwise let a small patch keep the loop busy. The base
  // has 2, so ten more make 12, one above the limit of new size + 1 = 11.
  with_parts("more triples than the new size allows", in_block(kControlBlockStage, kTooManyTriples), [](PatchParts& p) {
    p.control += control_data(std::vector<Triple>(10, Triple{0, 0, 0}));
  });
  return rows;
}

TEST(ApplyPatch, RefusedPatchesWriteNothingAndSayWhy) {
  for (const FailureRow& row : failure_rows()) {
    SCOPED_TRACE(row.name);
    MemoryStream output;
    FilterFailure failure;
    EXPECT_FALSE(apply_patch(output, row.patch, kOld, failure));
    // Holds also for patches that fail in a later triple, after earlier ones were valid, so output
    // must not be written piece by piece before the whole patch is accepted.
    EXPECT_EQ(output.size(), 0u);
    EXPECT_EQ(failure.text(), row.reason);
  }
}

TEST(ApplyPatch, OneTriplePerNewByteIsAllowed) {
  PatchParts parts;
  parts.new_size = 3;
  // The three adds complete the new data, and the fourth triple is surplus that still fits the
  // limit.
  parts.control = control_data({{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {0, 0, 0}});  // new size + 1
  parts.diff = std::string(3, '\0');
  EXPECT_EQ(apply(build_patch(parts)).bytes, "abc");
}

TEST(PatchFilter, AppliesInAChainAndFromOtherSources) {
  const std::string old_text = test::database_text(3000, 1);
  PatchParts parts;
  parts.new_size = static_cast<std::int64_t>(old_text.size()) + 3;
  // One triple covers everything: the zero diff bytes carry the old text over unchanged, and the
  // copy appends the three extra bytes.
  parts.control = control_data({{static_cast<std::int64_t>(old_text.size()), 3, 0}});
  parts.diff = std::string(old_text.size(), '\0');
  parts.extra = "new";
  const std::string patch = build_patch(parts);

  // Old data decoded by an upstream stage, patch in another chain's kind of buffer.
  ViewSource old_input(old_text);
  MemoryStream patch_stream;
  ASSERT_TRUE(patch_stream.write(patch.data(), patch.size()));
  // Each stage takes the previous one as its first argument, and only the head has a source.
  // Running the last stage drives the whole chain.
  Compress compress(nullptr, &old_input);
  Decompress decompress(&compress, nullptr);
  Patch apply_stage(&decompress, nullptr);
  apply_stage.set_patch_stream(&patch_stream);
  MD5Filter md5(&apply_stage, nullptr);
  ASSERT_EQ(md5.run(), WEBMOAT_OK);
  EXPECT_TRUE(md5.output().contiguous());  // shares the patch stage's single block
  EXPECT_EQ(md5.output().view(), old_text + "new");

  // A head reading sources that are not in memory of a stream.
  ViewSource old_view(old_text);
  ViewSource patch_view(patch);
  // The patch can also be given as the third constructor argument, in place of a call to
  // set_patch_stream.
  Patch head(nullptr, &old_view, &patch_view);
  ASSERT_EQ(head.run(), WEBMOAT_OK);
  EXPECT_EQ(head.output().view(), old_text + "new");

  ViewSource old_again(old_text);
  Patch without_patch(nullptr, &old_again);
  EXPECT_EQ(without_patch.run(), WEBMOAT_ERROR_DATA);
  EXPECT_EQ(without_patch.failure().text(), L"Patch: no patch stream");

  // A refused patch: the stage behind it fails with the patch's reason.
  ViewSource old_once_more(old_text);
  ViewSource short_patch(patch.substr(0, 31));
  Patch refused(nullptr, &old_once_more, &short_patch);
  // Only this stage is run, so the error code and the text with the "Patch: " prefix must travel
  // down the chain from the stage that refused.
  MD5Filter behind(&refused, nullptr);
  EXPECT_EQ(behind.run(), WEBMOAT_ERROR_DATA);
  EXPECT_EQ(behind.failure().text(), std::wstring(L"Patch: ") + patch_check::kTooShort);
}

}  // namespace
}  // namespace webmoat
