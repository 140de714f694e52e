// Owning wrappers for CryptoAPI handles (provider contexts, keys, hashes): move-only,
// released in the destructor. A handle of 0 means none.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <utility>

namespace webmoat {

template <typename Handle, void (*Free)(Handle)>
class UniqueCryptHandle {
 public:
  UniqueCryptHandle() = default;
  explicit UniqueCryptHandle(Handle handle) : handle_(handle) {}
  ~UniqueCryptHandle() { reset(); }
  UniqueCryptHandle(UniqueCryptHandle&& other) noexcept : handle_(other.release()) {}
  UniqueCryptHandle& operator=(UniqueCryptHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueCryptHandle(const UniqueCryptHandle&) = delete;
  UniqueCryptHandle& operator=(const UniqueCryptHandle&) = delete;

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }
  Handle release() { return std::exchange(handle_, Handle{0}); }
  void reset(Handle handle = 0) {
    if (handle_ != 0) Free(handle_);
    handle_ = handle;
  }
  // For APIs that fill a handle: frees any old value first.
  Handle* put() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = 0;
};

inline void free_crypt_provider(HCRYPTPROV provider) { CryptReleaseContext(provider, 0); }
inline void free_crypt_key(HCRYPTKEY key) { CryptDestroyKey(key); }
inline void free_crypt_hash(HCRYPTHASH hash) { CryptDestroyHash(hash); }

using UniqueCryptProvider = UniqueCryptHandle<HCRYPTPROV, free_crypt_provider>;
using UniqueCryptKey = UniqueCryptHandle<HCRYPTKEY, free_crypt_key>;
using UniqueCryptHash = UniqueCryptHandle<HCRYPTHASH, free_crypt_hash>;

}  // namespace webmoat
