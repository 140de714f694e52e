#include "filters/crypto_filter.h"

#include <windows.h>
#include <wincrypt.h>

#include <limits>

#include "filters/crypto_context.h"

namespace webmoat {
namespace {

constexpr std::uint32_t kGrowStep = 4096;
constexpr std::uint32_t kBlockSize = 16;
// Room left under the 32-bit lengths of the platform calls for growth and padding.
constexpr std::uint32_t kMaxInput = std::numeric_limits<std::uint32_t>::max() - 2 * kGrowStep;

// A fresh context holding the feed key with vector and mode set: 0, or 1.
std::int32_t prepare(CryptoContext& context) {
  if (context.acquire() != 0 || context.import_key() != 0 || context.set_iv() != 0) {
    context.release();
    return 1;
  }
  return 0;
}

// Reserves the buffer's final size up front when the input's length is known, so that
// growing it in 4096-byte steps never moves the bytes already read.
void reserve_for(const ByteSource& source, std::string& buffer) {
  const std::optional<std::uint64_t> remaining = source.remaining();
  if (!remaining || *remaining >= kMaxInput) return;
  buffer.reserve(static_cast<std::size_t>(*remaining / kGrowStep * kGrowStep + kGrowStep + kBlockSize));
}

}  // namespace

std::int32_t CryptoFilter::filter() {
  ByteSource& source = *input();
  std::string buffer;
  reserve_for(source, buffer);
  std::uint32_t capacity = kGrowStep;
  std::uint32_t count = 0;
  buffer.assign(capacity, '\0');
  while (source.readable() && !source.at_end()) {
    count += static_cast<std::uint32_t>(source.read(&buffer[count], capacity - count));
    if (!source.at_end() && count == capacity) {
      if (capacity >= kMaxInput) return -1;
      capacity += kGrowStep;
      buffer.resize(capacity);
    }
  }
  if (!source.at_end()) return -1;

  std::uint32_t result_length = 0;
  const std::int32_t crypted = crypt(buffer, capacity, count, result_length);
  if (crypted != 0) return crypted;
  buffer.resize(result_length);
  return output().adopt(std::move(buffer)) ? 0 : -1;
}

std::int32_t Encrypt::crypt(std::string& buffer, std::uint32_t capacity, std::uint32_t count,
                            std::uint32_t& result_length) {
  CryptoContext context;
  if (prepare(context) != 0) return 1;
  const std::uint32_t needed = (count / kBlockSize + 1) * kBlockSize;
  if (needed > capacity) {
    buffer.resize(needed);
    capacity = needed;
  }
  DWORD length = count;
  if (!CryptEncrypt(context.key(), 0, TRUE, 0, reinterpret_cast<BYTE*>(&buffer[0]), &length, capacity)) {
    result_length = 0;
    return 1;
  }
  result_length = length;
  return 0;
}

std::int32_t Decrypt::crypt(std::string& buffer, std::uint32_t capacity, std::uint32_t count,
                            std::uint32_t& result_length) {
  CryptoContext context;
  if (prepare(context) != 0) return 1;
  // Ciphertext is a nonzero multiple of the block size; anything else is not ours.
  if (count == 0 || count % kBlockSize != 0) return 1;
  DWORD length = count;
  if (!CryptDecrypt(context.key(), 0, TRUE, 0, reinterpret_cast<BYTE*>(&buffer[0]), &length)) {
    result_length = 0;
    return 1;
  }
  result_length = length;
  return 0;
}

}  // namespace webmoat
