#include "filters/compress.h"

#include <bzlib.h>

#include "filters/bzip2_stream.h"

namespace webmoat {
namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr int kBlockSize = 5;     // 500,000-byte blocks
constexpr int kWorkFactor = 30;   // the library's default

// A compression state with the library's default allocation; ended on destruction.
class Bzip2Encoder {
 public:
  Bzip2Encoder() { ready_ = BZ2_bzCompressInit(&stream_, kBlockSize, 0, kWorkFactor) == BZ_OK; }
  ~Bzip2Encoder() {
    if (ready_) BZ2_bzCompressEnd(&stream_);
  }
  Bzip2Encoder(const Bzip2Encoder&) = delete;
  Bzip2Encoder& operator=(const Bzip2Encoder&) = delete;

  bool ready() const { return ready_; }
  bz_stream& stream() { return stream_; }

 private:
  bz_stream stream_{};
  bool ready_ = false;
};

}  // namespace

// Input is read only once the library has taken all of the pending chunk; the chunk
// that brings end-of-data goes in with BZ_FINISH directly.
std::int32_t Compress::filter() {
  char in[kBufferSize];
  char out[kBufferSize];
  Bzip2Encoder encoder;
  if (!encoder.ready()) return -1;
  bz_stream& stream = encoder.stream();
  ByteSource& source = *input();

  int status = BZ_RUN_OK;
  while (status == BZ_RUN_OK || status == BZ_FINISH_OK) {
    if (!source.at_end() && stream.avail_in == 0) {
      const std::size_t delivered = source.read(in, kBufferSize);
      if (delivered == 0 && !source.at_end()) break;  // a read error
      stream.next_in = in;
      stream.avail_in = static_cast<unsigned int>(delivered);
    }
    stream.next_out = out;
    stream.avail_out = kBufferSize;
    status = BZ2_bzCompress(&stream, source.at_end() ? BZ_FINISH : BZ_RUN);
    const std::size_t produced = kBufferSize - stream.avail_out;
    if (produced > 0 && !output().write(out, produced)) return -1;
  }
  return status == BZ_STREAM_END ? 0 : -1;
}

std::int32_t Decompress::filter() { return decode_bzip2_stream(*input(), output(), kBufferSize); }

}  // namespace webmoat
