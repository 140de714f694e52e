// verify_signature: an ECDSA P-256 signature with SHA-256 over a message, checked with
// CNG under a raw public point. The formats are the raw ones of a feed's signed
// statement: the point is X||Y and the signature r||s, each value 32 bytes big-endian
// (openssl writes signatures in DER and the point inside a SubjectPublicKeyInfo; the
// publisher's tools convert). Any thread; nothing is shared between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "filters/sha256.h"

namespace webmoat {

inline constexpr std::size_t kP256PointSize = 64;
inline constexpr std::size_t kP256SignatureSize = 64;
using P256PublicKey = std::array<std::uint8_t, kP256PointSize>;
using P256Signature = std::array<std::uint8_t, kP256SignatureSize>;

// What BCryptVerifySignature answers for a signature that does not match.
inline constexpr std::int32_t kStatusInvalidSignature = static_cast<std::int32_t>(0xC000A000u);

// 0 when `signature` is a valid signature of `message` under `key`; 5 otherwise, with
// the call that said no in `failure` (BCryptVerifySignature and kStatusInvalidSignature
// for a plain mismatch; BCryptImportKeyPair for a point that is not on the curve).
Result verify_signature(const P256PublicKey& key, std::string_view message, const P256Signature& signature,
                        CngFailure& failure);

}  // namespace webmoat
