// CryptoContext: a CryptoAPI provider of the AES type with either the feed key (for
// Encrypt and Decrypt) or an MD5 hash (for MD5Filter). Feed files are AES-256 in CBC
// mode with PKCS #5 padding, under the key and vector of the build settings, which the
// feed server shares; every file starts from the same vector and carries no header.
// Owns its handles and releases them (key or hash first, then the provider). One
// thread at a time; every crypto step uses a context of its own. A call that fails
// keeps the first CryptoAPI call that failed, with GetLastError's value, in failure().
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cstdint>

#include "core/handle.h"
#include "filters/filter_failure.h"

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

  // Each answers true on success; false with the reason in failure(), and the failure
  // counted with note_crypto_failure.
  // A provider from the table: the enhanced AES provider, its prototype, then the
  // system's default provider of the type; all without a key container. A failure
  // names the last provider's error.
  bool acquire();
  // Imports the feed key of the build settings and sets CBC mode.
  bool import_key();
  // Imports another AES-256 key (tools and tests speaking to other servers).
  bool import_key(const unsigned char (&key)[kKeySize]);
  // Sets the feed vector of the build settings and CBC mode, then marks the key ready.
  bool set_iv();
  // Sets `vector` as the key's chaining vector (a chunk of a longer ciphertext).
  bool set_iv(const BYTE* vector);
  // Creates a hash of `algorithm` on the provider, replacing any key or hash held.
  bool create_hash(ALG_ID algorithm);
  // Destroys the key or hash, then releases the provider; all members end empty.
  // The failure stays.
  void release();

  // The first call that failed since the context was made; empty when none did.
  const FilterFailure& failure() const { return failure_; }

  HCRYPTPROV provider() const { return provider_.get(); }
  HCRYPTKEY key() const { return key_.get(); }
  HCRYPTHASH hash() const { return hash_.get(); }
  bool key_ready() const { return key_ready_; }

 private:
  void drop_key_and_hash();
  // Records that `call` failed with GetLastError's value now, and answers false.
  bool fail(const wchar_t* call);

  UniqueCryptProvider provider_;  // declared first: destroyed after the key and hash
  UniqueCryptKey key_;
  UniqueCryptHash hash_;
  bool key_ready_ = false;
  FilterFailure failure_;
};

}  // namespace webmoat
