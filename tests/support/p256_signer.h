// P256Signer: a fresh ECDSA P-256 key made by CNG, for tests that need signatures.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/handle.h"
#include "filters/sha256.h"
#include "filters/signature.h"

namespace webmoat::test {

// A P-256 key for one test: the raw point of its public half, and ECDSA signatures
// (r||s) over the SHA-256 of a message. Made by CNG, or imported from the hex of X||Y||d
// (the test keys that configuration makes, test-feed-keys/NAME.cng).
class P256Signer {
 public:
  P256Signer() {
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(algorithm_.put(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0)));
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptGenerateKeyPair(algorithm_.get(), key_.put(), 256, 0)));
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptFinalizeKeyPair(key_.get(), 0)));
  }
  explicit P256Signer(const std::string& private_hex) {
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(algorithm_.put(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0)));
    std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB));
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PRIVATE_P256_MAGIC, 32};
    std::memcpy(blob.data(), &header, sizeof header);
    for (std::size_t i = 0; i + 1 < private_hex.size() && blob.size() < sizeof header + 96; i += 2) {
      blob.push_back(static_cast<UCHAR>(std::stoul(private_hex.substr(i, 2), nullptr, 16)));
    }
    EXPECT_EQ(blob.size(), sizeof header + 96) << "not the hex of X||Y||d";
    EXPECT_TRUE(BCRYPT_SUCCESS(BCryptImportKeyPair(algorithm_.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, key_.put(),
                                                   blob.data(), static_cast<ULONG>(blob.size()), 0)));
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
