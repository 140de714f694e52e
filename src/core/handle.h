// Owning wrappers for kernel handles: move-only, closed in the destructor.
#pragma once

#include <windows.h>

#include <utility>

namespace webmoat {

// A kernel handle whose "none" value is `Invalid` (null for most objects,
// INVALID_HANDLE_VALUE for files).
template <HANDLE (*Invalid)()>
class BasicUniqueHandle {
 public:
  BasicUniqueHandle() = default;
  explicit BasicUniqueHandle(HANDLE handle) : handle_(handle) {}
  ~BasicUniqueHandle() { reset(); }
  BasicUniqueHandle(BasicUniqueHandle&& other) noexcept : handle_(other.release()) {}
  BasicUniqueHandle& operator=(BasicUniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  BasicUniqueHandle(const BasicUniqueHandle&) = delete;
  BasicUniqueHandle& operator=(const BasicUniqueHandle&) = delete;

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != Invalid(); }
  HANDLE release() { return std::exchange(handle_, Invalid()); }
  void reset(HANDLE handle = Invalid()) {
    if (handle_ != Invalid()) CloseHandle(handle_);
    handle_ = handle;
  }
  // For APIs that fill a HANDLE*: frees any old value first.
  HANDLE* put() {
    reset();
    return &handle_;
  }

 private:
  HANDLE handle_ = Invalid();
};

inline HANDLE null_handle() { return nullptr; }
inline HANDLE invalid_file_handle() { return INVALID_HANDLE_VALUE; }

using UniqueHandle = BasicUniqueHandle<null_handle>;
using UniqueFile = BasicUniqueHandle<invalid_file_handle>;

}  // namespace webmoat
