// libFuzzer target: BSDIFF40 patch application, through the Patch stage and through
// apply_patch directly, built natively with AddressSanitizer by scripts/fuzz.sh from the
// same files as the DLL.
// Input: two bytes (little-endian) giving the old data's length, the old data, then the
// patch. Both ways must agree; a success must produce exactly the header's new size, a
// failure must write nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "filters/bspatch.h"
#include "filters/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace webmoat;
  if (size < 2) return 0;
  const std::size_t old_length = std::min<std::size_t>(data[0] | data[1] << 8, size - 2);
  const std::string_view old_data(reinterpret_cast<const char*>(data) + 2, old_length);
  const std::string_view patch(reinterpret_cast<const char*>(data) + 2 + old_length, size - 2 - old_length);

  MemoryStream direct;
  FilterFailure failure;
  const bool applied = apply_patch(direct, patch, old_data, failure);
  if (applied == failure.failed()) __builtin_trap();
  if (!applied && direct.size() != 0) __builtin_trap();
  if (applied &&
      direct.size() != static_cast<std::uint64_t>(decode_patch_integer(reinterpret_cast<const unsigned char*>(patch.data()) + 24)))
    __builtin_trap();

  ViewSource old_source(old_data);
  ViewSource patch_source(patch);
  Patch stage(nullptr, &old_source, &patch_source);
  const Result result = stage.run();
  if (result != (applied ? WEBMOAT_OK : WEBMOAT_ERROR_DATA)) __builtin_trap();
  if (result == WEBMOAT_OK && (!stage.output().join() || !direct.join() || stage.output().view() != direct.view()))
    __builtin_trap();
  return 0;
}
