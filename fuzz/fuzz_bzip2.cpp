// libFuzzer target: bzip2 decoding, through the Decompress stage (4096-byte reads) and
// through read_bzip2_block (1024-byte reads, as the patch blocks are read), built
// natively with AddressSanitizer by scripts/fuzz.sh from the same files as the DLL.
// Both must agree on the outcome and the decoded bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filters/bzip2_stream.h"
#include "filters/compress.h"

namespace {

class Collect final : public webmoat::ByteSink {
 public:
  bool write(const void* bytes, std::size_t count) override {
    text.append(static_cast<const char*>(bytes), count);
    return true;
  }
  std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace webmoat;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  ViewSource stage_source(input);
  Decompress stage(nullptr, &stage_source);
  const Result result = stage.run();
  if (result != WEBMOAT_OK && result != WEBMOAT_ERROR_DATA) __builtin_trap();

  ViewSource block_source(input);
  Collect block;
  FilterFailure failure;
  const bool decoded = read_bzip2_block(block_source, block, failure);
  if (decoded == failure.failed()) __builtin_trap();
  if (decoded != (result == WEBMOAT_OK)) __builtin_trap();
  if (result == WEBMOAT_OK && (!stage.output().join() || stage.output().view() != block.text)) __builtin_trap();
  return 0;
}
