#include "filters/md5_filter.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <string_view>

namespace webmoat {
namespace {

constexpr std::size_t kBufferSize = 4096;
constexpr std::size_t kHashStep = 1024 * 1024;

}  // namespace

std::int32_t MD5Filter::filter() {
  digest_.reset();
  hash_context_.release();
  hashing_ = hash_context_.acquire() == 0 && hash_context_.create_hash(CALG_MD5) == 0;

  MemoryStream* memory = input()->memory();
  const bool passed = (memory != nullptr && memory->read_position() == 0 && output().size() == 0)
                          ? pass_shared(*memory)
                          : pass_copied();
  if (!passed) return -1;
  if (hashing_) {
    Digest value{};
    DWORD length = static_cast<DWORD>(value.size());
    if (CryptGetHashParam(hash_context_.hash(), HP_HASHVAL, value.data(), &length, 0) &&
        length == value.size()) {
      digest_ = value;
    }
  }
  return 0;
}

// Hashes the bytes where they are and makes the output a second view of them.
bool MD5Filter::pass_shared(MemoryStream& memory) {
  for (const std::string_view piece : memory.pieces()) hash(piece.data(), piece.size());
  if (!output().share(memory)) return false;
  memory.skip_to_end();
  return true;
}

bool MD5Filter::pass_copied() {
  ByteSource& source = *input();
  char buffer[kBufferSize];
  while (source.readable()) {
    const std::size_t delivered = source.read(buffer, kBufferSize);
    if (delivered == 0) break;
    hash(buffer, delivered);
    if (!output().write(buffer, delivered)) return false;
  }
  return source.at_end();
}

// A failed hash step only costs the digest: the bytes still pass.
void MD5Filter::hash(const char* bytes, std::size_t count) {
  while (hashing_ && count > 0) {
    const std::size_t step = std::min(count, kHashStep);
    hashing_ = CryptHashData(hash_context_.hash(), reinterpret_cast<const BYTE*>(bytes),
                             static_cast<DWORD>(step), 0) != FALSE;
    bytes += step;
    count -= step;
  }
}

}  // namespace webmoat
