// Application of a BSDIFF40 binary patch. Every byte of a patch is treated as hostile.
//
// Patch layout (offsets from the start of the patch):
//   0   8   "BSDIFF40", no terminator
//   8   8   control length: size of the control block as stored (compressed)
//   16  8   diff length: size of the diff block as stored
//   24  8   new size: length of the data the patch produces
//   32      control block, one bzip2 stream: triples (add length, copy length, old step)
//   32+c    diff block, one bzip2 stream: bytes added to old bytes
//   32+c+d  extra block to the end, one bzip2 stream: bytes copied unchanged
// Each number is a patch integer (see decode_patch_integer).
//
// Portable (no platform header): built natively for fuzzing from these same files.
#pragma once

#include <cstdint>
#include <string_view>

#include "filters/filter_failure.h"
#include "filters/memory_stream.h"

namespace webmoat {

// Old size and every block offset must stay below this: stream positions are 32-bit
// signed values. The new size, held whole in memory, must moreover stay within
// kMaxDecodedSize (bzip2_stream.h); each of the diff and extra blocks may decode to no
// more than the new size, and both together to no more than kMaxDecodedSize.
inline constexpr std::int64_t kPatchSizeLimit = std::int64_t{1} << 31;

// 8 bytes, little-endian sign and magnitude: bytes 0..6 and the low 7 bits of byte 7 are
// a 63-bit magnitude; the top bit of byte 7 makes it negative. So 1 is 01 00 .. 00,
// -1 is 01 00 .. 00 80, and both zeros are 0. The range is +-(2^63 - 1).
std::int64_t decode_patch_integer(const unsigned char* bytes) noexcept;

// Why apply_patch refused a patch: its failure's reason.
namespace patch_check {
inline constexpr const wchar_t* kTooShort = L"shorter than its 32-byte header";
inline constexpr const wchar_t* kSignature = L"no BSDIFF40 signature";
inline constexpr const wchar_t* kHeaderValue = L"a header length or size out of range";
inline constexpr const wchar_t* kBlockOffset = L"a block offset past its end";
inline constexpr const wchar_t* kOldTooLarge = L"old data too large";
inline constexpr const wchar_t* kNewTooLarge = L"new size too large";
inline constexpr const wchar_t* kBlockTooLarge = L"a block decodes past what the new size can use";
inline constexpr const wchar_t* kBlocksTooShort = L"diff and extra blocks shorter than the new size";
inline constexpr const wchar_t* kTooManyTriples = L"more triples than the new size allows";
inline constexpr const wchar_t* kAddLength = L"add length negative or past the new size";
inline constexpr const wchar_t* kCopyLength = L"copy length negative or past the new size";
inline constexpr const wchar_t* kDiffRunsOut = L"diff data runs out";
inline constexpr const wchar_t* kExtraRunsOut = L"extra data runs out";
inline constexpr const wchar_t* kOldPosition = L"old position overflows";
inline constexpr const wchar_t* kIncomplete = L"control data ends before the new data is complete";
inline constexpr const wchar_t* kOutOfMemory = L"out of memory";
}  // namespace patch_check

// The stages of a failure met in a block: the block's decoder failed (its reason) or,
// for kBlockTooLarge and the control checks, the data it decoded.
inline constexpr const wchar_t* kControlBlockStage = L"patch control block";
inline constexpr const wchar_t* kDiffBlockStage = L"patch diff block";
inline constexpr const wchar_t* kExtraBlockStage = L"patch extra block";

// Applies `patch` to `old_data` and appends the new data to `output` in one piece,
// without copying it. True; or false, with nothing written to `output` and the reason
// in `failure` (a patch_check reason, or a block's stage with its decoder's reason),
// when the patch is shorter than 32 bytes, has another signature, a negative or too
// large length or size, a block offset past its end, a block that is not one complete
// bzip2 stream, or is longer than the patch can use (see kPatchSizeLimit), control data
// that runs out, an add or copy length that is negative or reaches past the new size,
// diff or extra data that runs out, an old position that overflows, or when memory runs
// out. Never throws.
bool apply_patch(MemoryStream& output, std::string_view patch, std::string_view old_data,
                 FilterFailure& failure) noexcept;

}  // namespace webmoat
