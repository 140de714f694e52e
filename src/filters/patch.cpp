#include "filters/patch.h"

#include <string_view>

#include "filters/bspatch.h"

namespace webmoat {
namespace {

// The whole of `source` as one block: an in-memory stream in place, anything else read
// to its end into `copy`.
bool whole_bytes(ByteSource& source, MemoryStream& copy, std::string_view& bytes) {
  MemoryStream* memory = source.memory();
  if (memory == nullptr) {
    char chunk[4096];
    while (source.readable()) {
      const std::size_t delivered = source.read(chunk, sizeof chunk);
      if (!copy.write(chunk, delivered)) return false;
    }
    if (!source.at_end()) return false;
    memory = &copy;
  }
  if (!memory->join()) return false;
  bytes = memory->view();
  return true;
}

}  // namespace

bool Patch::filter() {
  if (patch_stream_ == nullptr) return fail(L"no patch stream");
  MemoryStream patch_copy;
  MemoryStream old_copy;
  std::string_view patch;
  std::string_view old_data;
  if (!whole_bytes(*patch_stream_, patch_copy, patch)) return fail(L"patch stream not read whole");
  if (!whole_bytes(*input(), old_copy, old_data)) return fail(L"old data not read whole");
  FilterFailure failure;
  return apply_patch(output(), patch, old_data, failure) || fail(failure);
}

}  // namespace webmoat
