// MD5Filter: a pass-through stage that offers the MD5 digest of everything it passed. Its
// output is its input, byte for byte, also when no provider can be acquired (it then
// offers no digest). When its input is an in-memory stream read from its first byte
// (any upstream stage's output), the output shares those bytes instead of holding a
// second copy. Nothing in the library reads the digest, so a run hashes nothing: the
// digest is computed from the output when first asked for. The hash context lives from
// then until the filter is destroyed.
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

  // The raw 16-byte MD5 of everything passed, after a successful run, while the output
  // still holds those bytes; empty otherwise (also when no provider can hash).
  const std::optional<Digest>& digest() const;

 private:
  // True when the input was passed to its end.
  bool filter() override;
  const wchar_t* name() const override { return L"MD5Filter"; }
  bool pass_shared(MemoryStream& memory);
  bool pass_copied();

  mutable CryptoContext hash_context_;
  mutable std::optional<Digest> digest_;
  mutable bool digest_asked_ = false;
  bool ran_ = false;
  std::size_t passed_ = 0;
};

}  // namespace webmoat
