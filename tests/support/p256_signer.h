// P256Signer: a fresh ECDSA P-256 key made by CNG, for tests that need signatures.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "core/handle.h"
#include "filters/sha256.h"
#include "filters/signature.h"

namespace webmoat::test {

// A P-256 key made by CNG for one test: the raw point of its public half, and ECDSA
// signatures (r||s) over the SHA-256 of a message.
class P256Signer {
 public:
  P256Signer() {
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(algorithm_.put(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0)));
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptGenerateKeyPair(algorithm_.get(), key_.put(), 256, 0)));
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptFinalizeKeyPair(key_.get(), 0)));
  }
  P256PublicKey point() {
    std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + kP256PointSize);
    ULONG written = 0;
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptExportKey(key_.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(),
                                               static_cast<ULONG>(blob.size()), &written, 0)));
    EXPECT_EQ(written, blob.size());
    P256PublicKey point{};
    std::memcpy(point.data(), blob.data() + sizeof(BCRYPT_ECCKEY_BLOB), point.size());
    return point;
  }
  P256Signature sign(std::string_view message) {
    Sha256::Digest digest{};
    CngFailure failure;
    EXPECT_EQ(sha256_of(message, digest, failure), WEBMOAT_OK);
    P256Signature signature{};
    ULONG written = 0;
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptSignHash(key_.get(), nullptr, digest.data(), static_cast<ULONG>(digest.size()),
                                              signature.data(), static_cast<ULONG>(signature.size()), &written, 0)));
    EXPECT_EQ(written, signature.size());
    return signature;
  }

 private:
  UniqueBcryptAlgorithm algorithm_;
  UniqueBcryptKey key_;
};

}  // namespace webmoat::test
