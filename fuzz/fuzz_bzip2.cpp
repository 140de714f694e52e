// libFuzzer target: bzip2 decoding, through the Decompress stage (4096-byte reads) and
// through read_bzip2_block (1024-byte reads, as the patch blocks are read), built
// natively with AddressSanitizer by scripts/fuzz.sh from the same files as the DLL.
// Both must agree on the outcome and the decoded bytes. The block decoder is held to
// libbzip2 too: a block it decodes, libbzip2 decodes alone to the same bytes, and
// decode_bzip2_blocks gives the sequential text or declines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filters/bzip2_block_decoder.h"
#include "filters/bzip2_parallel_decoder.h"
#include "filters/bzip2_stream.h"
#include "filters/compress.h"
#include "filters/memory_stream.h"
#include "support/bzip2_reference.h"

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

  if (input.substr(0, 3) == "BZh" && input.size() >= 4) {
    std::uint64_t end = 0;
    const std::vector<std::uint64_t> starts = test::block_starts(input, end);
    Bzip2BlockDecoder decoder;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::uint64_t stop = i + 1 < starts.size() ? starts[i + 1] : end > 0 ? end : 8 * input.size();
      std::string ours;
      if (!decoder.read(input, starts[i], stop, static_cast<unsigned>(input[3] - '0')) || !decoder.write(ours)) continue;
      std::string reference;
      if (!test::libbzip2_block(input, starts[i], stop, reference) || reference != ours) __builtin_trap();
    }
  }
  for (const unsigned threads : {1u, 3u}) {
    MemoryStream blocks;
    if (!decode_bzip2_blocks(input, blocks, {threads})) continue;
    if (result != WEBMOAT_OK || !blocks.join() || blocks.view() != stage.output().view()) __builtin_trap();
  }
  return 0;
}
