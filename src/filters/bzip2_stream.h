// Decoding of one bzip2 stream through libbzip2's low-level interface, shared by the
// Decompress filter and the block reader of the patch format.
// Portable (no platform header): this loop also builds natively for fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "filters/byte_stream.h"
#include "filters/filter_failure.h"

namespace webmoat {

struct Bzip2Memory;

// No bzip2 stream may decode to more than this. A small hostile stream (a bomb) can
// expand to more than a 32-bit address space; it must fail once it passes the bound,
// not when it has taken all the memory of the host it runs in. The bound lies above
// any feed a 32-bit process can load (the read chain holds the text and a joined copy,
// the database a table as large again), so real feeds of hundreds of MB pass.
inline constexpr std::uint64_t kMaxDecodedSize = std::uint64_t{1} << 30;

// Decodes the bzip2 stream that starts at `source`'s read position and appends the
// decoded bytes to `destination`, reading `source` in requests of `buffer_size` bytes
// (at most 4096). Stops at the end of the first stream: bytes behind it are neither read
// further nor reported. True when the stream ended properly; false, with the reason in
// `failure`, for an empty or truncated input, a read error, damaged data, a checksum
// mismatch, lack of memory (these three with the library's status), a destination that
// refused bytes, or a stream that decodes to more than `limit` bytes. Whatever was
// appended before a failure stays. The decoder's scratch comes from `scratch` when
// given. Never throws.
bool decode_bzip2_stream(ByteSource& source, ByteSink& destination, std::size_t buffer_size, FilterFailure& failure,
                         std::uint64_t limit = kMaxDecodedSize, const Bzip2Memory* scratch = nullptr) noexcept;

// decode_bzip2_stream's reason when `destination` refused bytes: the destination knows why.
inline constexpr wchar_t kBzip2OutputRefused[] = L"output refused";  // one object: compared by address

// One block of a patch: decode_bzip2_stream with 1024-byte requests.
bool read_bzip2_block(ByteSource& source, ByteSink& destination, FilterFailure& failure) noexcept;

}  // namespace webmoat
