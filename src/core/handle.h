// The owners of OS handles: one template over the handle type and its close function,
// and one line per kind of resource. An owner is move-only and closes its handle in the
// destructor; get() lends the handle to calls that read it, put() frees any old value and
// lends the address to an API that fills it, release() hands the handle over for good.
// The library calls no close function outside this file, but for the
// FreeLibraryAndExitThread that ends a library thread (thread.cpp, helper_threads.cpp).
// One owner per handle; an owner belongs to one thread at a time.
#pragma once

#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#include <wininet.h>

#include <utility>

namespace webmoat {

template <typename Handle>
constexpr Handle zero_handle() {
  return Handle{};
}

// `Handle` closed by `close`; `none` gives the value that means "no handle", the zero
// value of the type unless the kind says otherwise (files: INVALID_HANDLE_VALUE).
template <typename Handle, typename Close, Close close, Handle (*none)() = zero_handle<Handle>>
class UniqueAny {
 public:
  UniqueAny() = default;
  explicit UniqueAny(Handle handle) : handle_(handle) {}
  ~UniqueAny() { reset(); }
  UniqueAny(UniqueAny&& other) noexcept : handle_(other.release()) {}
  UniqueAny& operator=(UniqueAny&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueAny(const UniqueAny&) = delete;
  UniqueAny& operator=(const UniqueAny&) = delete;

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != none(); }
  Handle release() { return std::exchange(handle_, none()); }
  void reset(Handle handle = none()) {
    if (handle_ != none()) close(handle_);
    handle_ = handle;
  }
  Handle* put() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = none();
};

inline HANDLE invalid_handle_value() { return INVALID_HANDLE_VALUE; }
// CryptReleaseContext takes a flags argument that must be 0.
inline BOOL WINAPI release_crypt_provider(HCRYPTPROV provider) { return CryptReleaseContext(provider, 0); }
// BCryptCloseAlgorithmProvider takes a flags argument that must be 0.
inline NTSTATUS WINAPI close_bcrypt_algorithm(BCRYPT_ALG_HANDLE algorithm) {
  return BCryptCloseAlgorithmProvider(algorithm, 0);
}

// Events, threads, processes, mutexes, mappings: null when none.
using UniqueHandle = UniqueAny<HANDLE, decltype(&::CloseHandle), ::CloseHandle>;
// Files (and what else CreateFile and CreateToolhelp32Snapshot give): INVALID_HANDLE_VALUE when none.
using UniqueFile = UniqueAny<HANDLE, decltype(&::CloseHandle), ::CloseHandle, invalid_handle_value>;
using UniqueChangeNotification =
    UniqueAny<HANDLE, decltype(&::FindCloseChangeNotification), ::FindCloseChangeNotification, invalid_handle_value>;
using UniqueFind = UniqueAny<HANDLE, decltype(&::FindClose), ::FindClose, invalid_handle_value>;
using UniqueHkey = UniqueAny<HKEY, decltype(&::RegCloseKey), ::RegCloseKey>;
using UniqueHmodule = UniqueAny<HMODULE, decltype(&::FreeLibrary), ::FreeLibrary>;
using UniqueHinternet = UniqueAny<HINTERNET, decltype(&::InternetCloseHandle), ::InternetCloseHandle>;
// CryptoAPI: a key or hash must go before the provider it came from.
using UniqueCryptProvider = UniqueAny<HCRYPTPROV, decltype(&release_crypt_provider), release_crypt_provider>;
using UniqueCryptKey = UniqueAny<HCRYPTKEY, decltype(&::CryptDestroyKey), ::CryptDestroyKey>;
using UniqueCryptHash = UniqueAny<HCRYPTHASH, decltype(&::CryptDestroyHash), ::CryptDestroyHash>;
// CNG: as with CryptoAPI, a key or hash must go before the algorithm provider it came from.
// The three handle types are all void*; the close function keeps the owners apart.
using UniqueBcryptAlgorithm =
    UniqueAny<BCRYPT_ALG_HANDLE, decltype(&close_bcrypt_algorithm), close_bcrypt_algorithm>;
using UniqueBcryptHash = UniqueAny<BCRYPT_HASH_HANDLE, decltype(&::BCryptDestroyHash), ::BCryptDestroyHash>;
using UniqueBcryptKey = UniqueAny<BCRYPT_KEY_HANDLE, decltype(&::BCryptDestroyKey), ::BCryptDestroyKey>;

}  // namespace webmoat
