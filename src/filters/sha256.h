// Sha256: a SHA-256 over pieces of bytes, on CNG (bcrypt), for the digest that a feed's
// signed statement names. CngFailure: which CNG call failed and its NTSTATUS, kept until
// the feed floor writes it in one log line.
//
// A Sha256 owns its algorithm provider and hash object (the hash goes first). One thread
// at a time; each digest uses a Sha256 of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/handle.h"
#include "core/result.h"

namespace webmoat {

struct CngFailure {
  const wchar_t* call = L"";  // the CNG function that failed, empty when none did
  std::int32_t status = 0;    // its NTSTATUS
  // "BCryptVerifySignature NTSTATUS 0xC000A000", or an empty text when nothing failed.
  std::wstring text() const;
};

class Sha256 {
 public:
  static constexpr std::size_t kDigestSize = 32;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  Sha256() = default;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Each returns 0, or 5 with the failing call in failure(); after a failure every later
  // call fails too. start() begins a new digest (also after finish); add() may be
  // called any number of times, with pieces of any size; finish() writes the digest of
  // everything added since start() and ends it.
  Result start();
  Result add(std::string_view bytes);
  Result finish(Digest& digest);

  const CngFailure& failure() const { return failure_; }

 private:
  Result fail(const wchar_t* call, long status);

  UniqueBcryptAlgorithm algorithm_;  // declared first: destroyed after the hash
  UniqueBcryptHash hash_;
  CngFailure failure_;
};

// The SHA-256 of `bytes` in one call: 0, or 5 with the reason in `failure`.
Result sha256_of(std::string_view bytes, Sha256::Digest& digest, CngFailure& failure);

}  // namespace webmoat
