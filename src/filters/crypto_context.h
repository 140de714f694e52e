// CryptoContext: a CryptoAPI provider of the AES type with either the feed key (for
// Encrypt and Decrypt) or an MD5 hash (for MD5Filter). Feed files are AES-256 in CBC
// mode with PKCS #5 padding, under the key and vector of the build settings, which the
// feed server shares; every file starts from the same vector and carries no header.
// Owns its handles and releases them (key or hash first, then the provider). One
// thread at a time; every crypto step uses a context of its own.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>

#include "core/handle.h"

namespace webmoat {

// A CryptoAPI call that failed with `error` (GetLastError), counted for the callers
// that must tell a failure of the platform from bytes that do not decrypt
// (core/memory_guard.h). note_crypto_failure: a call whose failure says nothing about
// the data (acquiring, importing, setting, encrypting); a memory error counts as a
// shortage, any other as a service failure. note_decrypt_failure: a failed decryption,
// which is the bytes' (bad padding) unless the error says memory ran out.
void note_crypto_failure(DWORD error) noexcept;
void note_decrypt_failure(DWORD error) noexcept;

class CryptoContext {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kIvSize = 16;

  CryptoContext() = default;
  CryptoContext(const CryptoContext&) = delete;
  CryptoContext& operator=(const CryptoContext&) = delete;
  ~CryptoContext() { release(); }

  // Each returns 0 on success and 1 on failure, counted with note_crypto_failure.
  // A provider from the table: the enhanced AES provider, its prototype, then the
  // system's default provider of the type; all without a key container.
  std::int32_t acquire();
  // Imports the feed key of the build settings and sets CBC mode.
  std::int32_t import_key();
  // Imports another AES-256 key (tools and tests speaking to other servers).
  std::int32_t import_key(const unsigned char (&key)[kKeySize]);
  // Sets the feed vector of the build settings and CBC mode, then marks the key ready.
  std::int32_t set_iv();
  // Creates a hash of `algorithm` on the provider, replacing any key or hash held.
  std::int32_t create_hash(ALG_ID algorithm);
  // Destroys the key or hash, then releases the provider; all members end empty.
  void release();

  HCRYPTPROV provider() const { return provider_.get(); }
  HCRYPTKEY key() const { return key_.get(); }
  HCRYPTHASH hash() const { return hash_.get(); }
  bool key_ready() const { return key_ready_; }

 private:
  void drop_key_and_hash();

  UniqueCryptProvider provider_;  // declared first: destroyed after the key and hash
  UniqueCryptKey key_;
  UniqueCryptHash hash_;
  bool key_ready_ = false;
};

}  // namespace webmoat
