// The AES-256-CBC stages (see crypto_context.h for key, vector and padding).
// CryptoFilter reads its whole input into one work buffer, transforms it in place with a
// single final call and hands the buffer to its output without copying it. Encrypt
// always appends 1 to 16 padding bytes (0 bytes in give 16 out); Decrypt takes a
// nonzero multiple of 16 bytes and checks and removes the padding, so a wrong key,
// damaged data or a bad length fails. Each crypt() acquires, uses and releases a
// context of its own, so several threads may run crypto stages at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "filters/stream_filter.h"

namespace webmoat {

class CryptoFilter : public StreamFilter {
 protected:
  using StreamFilter::StreamFilter;

  // Transforms the first `count` bytes of `buffer` in place (a buffer of `capacity`
  // bytes, which it may grow) and stores the length of the result. False with the
  // reason recorded (fail()).
  virtual bool crypt(std::string& buffer, std::uint32_t capacity, std::uint32_t count,
                     std::uint32_t& result_length) = 0;

 private:
  // False on a read error, input too large, a failed write or a failed crypt(). Nothing
  // is written unless crypt() succeeded.
  bool filter() final;
};

class Encrypt final : public CryptoFilter {
 public:
  Encrypt(StreamFilter* upstream, ByteSource* input) : CryptoFilter(upstream, input) {}

 private:
  bool crypt(std::string& buffer, std::uint32_t capacity, std::uint32_t count,
             std::uint32_t& result_length) override;
  const wchar_t* name() const override { return L"Encrypt"; }
};

// What Decrypt does to its work buffer, for a caller that holds the ciphertext in a
// buffer of its own: decrypts the `count` bytes at `bytes` in place and stores the
// length of the plaintext (the padding checked and removed). False, with the reason in
// `failure`, when the length is not a nonzero multiple of 16, the key is wrong, the data
// is damaged or the provider fails. Large inputs decrypt on several threads.
bool decrypt_in_place(char* bytes, std::uint32_t count, std::uint32_t& result_length, FilterFailure& failure);

// Encrypt's bytes for a text that arrives in parts: each part is encrypted as it comes,
// all of its whole 16-byte blocks at once, with the chaining carried on from the part
// before; the last part adds the padding. The parts' ciphertexts, joined, are exactly
// what Encrypt writes for the whole text. One thread at a time.
class EncryptInParts {
 public:
  EncryptInParts();
  ~EncryptInParts();
  EncryptInParts(const EncryptInParts&) = delete;
  EncryptInParts& operator=(const EncryptInParts&) = delete;

  // Replaces `part` by the ciphertext of the whole blocks now complete (the bytes of a
  // block not yet complete wait for the next part), or with `last` by the ciphertext of
  // everything left, padding included. False, with the reason in failure() ("Encrypt"
  // its stage), when the provider fails or a call comes after the last part.
  bool add(std::string& part, bool last);
  const FilterFailure& failure() const { return failure_; }

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  std::string waiting_;  // fewer than 16 bytes
  bool ended_ = false;
  FilterFailure failure_;
};

class Decrypt final : public CryptoFilter {
 public:
  Decrypt(StreamFilter* upstream, ByteSource* input) : CryptoFilter(upstream, input) {}

 private:
  bool crypt(std::string& buffer, std::uint32_t capacity, std::uint32_t count,
             std::uint32_t& result_length) override;
  const wchar_t* name() const override { return L"Decrypt"; }
};

}  // namespace webmoat
