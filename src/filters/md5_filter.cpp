/*
 * Passes the input on unchanged and hashes it only on demand. filter() shares or copies the bytes
 * into the output and records their count in passed_. digest() checks that count, hashes the
 * output piece by piece and keeps the answer in digest_ for later calls.
 */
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

bool MD5Filter::filter() {
  digest_.reset();
  digest_asked_ = false;
  MemoryStream* memory = input()->memory();
  // share() takes the whole stream, so it fits only while nothing has been read: with 10 bytes
  // already consumed, it would bring those 10 back.
  const bool passed = (memory != nullptr && memory->read_position() == 0 && output().size() == 0)
                          ? pass_shared(*memory)
                          : pass_copied();
  if (!passed) return fail(L"input not passed to its end");
  passed_ = output().size();
  ran_ = true;
  return true;
}

// Makes the output a second view of the bytes where they are.
bool MD5Filter::pass_shared(MemoryStream& memory) {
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
    if (!output().write(buffer, delivered)) return false;
  }
  // The loop also ends when a source stops early; at_end() tells a whole pass from a cut one.
  return source.at_end();
}

const std::optional<MD5Filter::Digest>& MD5Filter::digest() const {
  if (digest_asked_ || !ran_) return digest_;
  // Set before the work, so a failed attempt is remembered and not repeated.
  digest_asked_ = true;
  if (output().size() != passed_) return digest_;  // the bytes were handed on
  if (!hash_context_.acquire() || !hash_context_.create_hash(CALG_MD5)) return digest_;
  for (std::string_view piece : output().pieces()) {
    while (!piece.empty()) {
      // A 2.5 MiB piece takes three calls: 1, 1 and 0.5 MiB.
      const std::size_t step = std::min(piece.size(), kHashStep);
      if (!CryptHashData(hash_context_.hash(), reinterpret_cast<const BYTE*>(piece.data()), static_cast<DWORD>(step),
                         0)) {
        return digest_;
      }
      piece.remove_prefix(step);
    }
  }
  Digest value{};
  DWORD length = static_cast<DWORD>(value.size());
  if (CryptGetHashParam(hash_context_.hash(), HP_HASHVAL, value.data(), &length, 0) && length == value.size()) {
    digest_ = value;
  }
  return digest_;
}

}  // namespace webmoat
