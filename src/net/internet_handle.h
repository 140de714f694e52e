// Owning wrapper for WinINet handles (internet, connection and request handles):
// move-only, closed once in the destructor. Used only by the HTTP client; any thread,
// but one owner at a time.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <utility>

namespace webmoat {

class UniqueInternetHandle {
 public:
  UniqueInternetHandle() = default;
  explicit UniqueInternetHandle(HINTERNET handle) : handle_(handle) {}
  ~UniqueInternetHandle() { reset(); }
  UniqueInternetHandle(UniqueInternetHandle&& other) noexcept : handle_(other.release()) {}
  UniqueInternetHandle& operator=(UniqueInternetHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueInternetHandle(const UniqueInternetHandle&) = delete;
  UniqueInternetHandle& operator=(const UniqueInternetHandle&) = delete;

  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HINTERNET release() { return std::exchange(handle_, nullptr); }
  void reset(HINTERNET handle = nullptr) {
    if (handle_ != nullptr) InternetCloseHandle(handle_);
    handle_ = handle;
  }
  // For APIs that fill a HINTERNET*: frees any old value first.
  HINTERNET* put() {
    reset();
    return &handle_;
  }

 private:
  HINTERNET handle_ = nullptr;
};

}  // namespace webmoat
