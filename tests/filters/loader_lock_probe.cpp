// A DLL whose entry point runs the bzip2 block coders with four threads. Every entry
// point runs under the loader lock, which a new thread must take before it runs, so no
// helper can begin meanwhile: the calling thread must do every block itself, as it must
// when a host calls the library from its own DllMain. probe_result: 0 when both coders
// gave the sequential filters' bytes, 1 or 2 when not; -1 until the entry point ran.
#include <windows.h>

#include <string>

#include "filter_test_support.h"
#include "filters/bzip2_parallel_decoder.h"
#include "filters/bzip2_parallel_encoder.h"
#include "filters/compress.h"

extern "C" {
__declspec(dllexport) int probe_result = -1;
}

namespace {

int probe() {
  using namespace webmoat;
  const std::string plain = test::database_text(60000);
  ViewSource input(plain);
  Compress compress(nullptr, &input);
  if (compress.run() != WEBMOAT_OK) return 1;
  const std::string compressed = test::drain(compress.output());
  MemoryStream decoded;
  if (!decode_bzip2_blocks(compressed, decoded, {4}) || test::drain(decoded) != plain) return 2;
  std::string encoded;
  if (!encode_bzip2_blocks({plain}, 4096, 4, encoded) || encoded != compressed) return 2;
  return 0;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) probe_result = probe();
  return TRUE;
}
