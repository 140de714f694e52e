// MD5Filter: a pass-through stage that feeds everything it passes into an MD5 hash. Its
// output is its input, byte for byte, also when no provider can be acquired (it then
// just copies and offers no digest). When its input is an in-memory stream read from
// its first byte (any upstream stage's output), the output shares those bytes instead of
// holding a second copy. The hash context lives from the start of the run until the
// filter is destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "filters/crypto_context.h"
#include "filters/stream_filter.h"

namespace webmoat {

class MD5Filter final : public StreamFilter {
 public:
  using Digest = std::array<std::uint8_t, 16>;

  MD5Filter(StreamFilter* upstream, ByteSource* input) : StreamFilter(upstream, input) {}
  ~MD5Filter() override { hash_context_.release(); }

  // The raw 16-byte MD5 of everything passed, after a successful run that had a hash;
  // empty otherwise.
  const std::optional<Digest>& digest() const { return digest_; }

 private:
  // 0 when the input was passed to its end, else -1.
  std::int32_t filter() override;
  bool pass_shared(MemoryStream& memory);
  bool pass_copied();
  void hash(const char* bytes, std::size_t count);

  CryptoContext hash_context_;
  bool hashing_ = false;
  std::optional<Digest> digest_;
};

}  // namespace webmoat
