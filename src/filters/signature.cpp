/*
 * Verifies a signature in three steps, each of which ends the check when it fails: hash the
 * message, import the raw point as a CNG key, then let CNG compare the signature with the digest.
 * The steps report through one CngFailure, which stays empty on success. Provider and key are
 * opened afresh for each call and closed when it returns.
 */
#include "filters/signature.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>

#include "core/handle.h"

namespace webmoat {
namespace {

// BCRYPT_ECCPUBLIC_BLOB of a P-256 key: the header ("ECS1", 32), then X, then Y.
struct P256PublicBlob {
  BCRYPT_ECCKEY_BLOB header;
  std::uint8_t point[kP256PointSize];
};
// The import passes the struct as raw bytes with its sizeof, so padding between header and point
// would shift X and Y.
static_assert(sizeof(P256PublicBlob) == 8 + kP256PointSize, "ECCPUBLIC_BLOB of P-256 is 72 bytes");

Result fail(CngFailure& failure, const wchar_t* call, NTSTATUS status) {
  failure.call = call;
  failure.status = static_cast<std::int32_t>(status);
  return WEBMOAT_ERROR_DATA;
}

// The handles belong to the caller, so that the provider is still open while the imported key is
// in use.
Result import_key(const P256PublicKey& key, UniqueBcryptAlgorithm& algorithm, UniqueBcryptKey& imported,
                  CngFailure& failure) {
  const NTSTATUS opened = BCryptOpenAlgorithmProvider(algorithm.put(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(opened)) {
    algorithm.release();  // a failed call may leave anything in the slot
    return fail(failure, L"BCryptOpenAlgorithmProvider", opened);
  }
  P256PublicBlob blob;
  blob.header.dwMagic = BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
  // cbKey is the length of one coordinate, not of the point: 64 / 2 = 32.
  blob.header.cbKey = kP256PointSize / 2;
  std::memcpy(blob.point, key.data(), kP256PointSize);
  const NTSTATUS done = BCryptImportKeyPair(algorithm.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, imported.put(),
                                            reinterpret_cast<PUCHAR>(&blob), sizeof blob, 0);
  if (!BCRYPT_SUCCESS(done)) {
    imported.release();
    return fail(failure, L"BCryptImportKeyPair", done);
  }
  return WEBMOAT_OK;
}

}  // namespace

Result verify_signature(const P256PublicKey& key, std::string_view message, const P256Signature& signature,
                        CngFailure& failure) {
  failure = CngFailure();
  // Left unset here; it is read only after sha256_of() has succeeded and filled it.
  Sha256::Digest digest;
  if (const Result hashed = sha256_of(message, digest, failure); hashed != WEBMOAT_OK) return hashed;

  UniqueBcryptAlgorithm algorithm;  // declared first: destroyed after the key
  UniqueBcryptKey imported;
  if (const Result result = import_key(key, algorithm, imported, failure); result != WEBMOAT_OK) return result;

  // BCryptVerifySignature takes non-const pointers that it only reads.
  P256Signature copy = signature;
  const NTSTATUS verified = BCryptVerifySignature(imported.get(), nullptr, digest.data(),
                                                  static_cast<ULONG>(digest.size()), copy.data(),
                                                  static_cast<ULONG>(copy.size()), 0);
  // A mismatch and a failure inside CNG both return 5; only the status in failure tells them
  // apart.
  if (!BCRYPT_SUCCESS(verified)) return fail(failure, L"BCryptVerifySignature", verified);
  return WEBMOAT_OK;
}

}  // namespace webmoat
