#include "core/interprocess_mutex.h"

#include <utility>

namespace webmoat {
namespace {

// A mutex whose owner ended without releasing it is handed to the waiter, which then
// owns it like any acquired mutex and must release it.
bool acquired(DWORD wait_result) {
  return wait_result == WAIT_OBJECT_0 || wait_result == WAIT_ABANDONED;
}

}  // namespace

Result InterprocessMutex::open() {
  if (name_.empty()) return WEBMOAT_ERROR_GENERAL;
  UniqueHandle created(CreateMutexW(nullptr, FALSE, name_.c_str()));
  if (!created) return WEBMOAT_ERROR_GENERAL;
  // Only replaced once the new handle is held: a second open must not drop the object
  // (and with it an ownership) before the same name is open again.
  mutex_ = std::move(created);
  return WEBMOAT_OK;
}

bool InterprocessMutex::is_open() { return static_cast<bool>(mutex_); }

Result InterprocessMutex::lock() {
  if (!mutex_) return WEBMOAT_ERROR_GENERAL;
  return acquired(WaitForSingleObject(mutex_.get(), INFINITE)) ? WEBMOAT_OK : WEBMOAT_ERROR_GENERAL;
}

void InterprocessMutex::unlock() {
  if (mutex_) ReleaseMutex(mutex_.get());
}

bool InterprocessMutex::try_acquire() {
  if (!mutex_) return false;
  return acquired(WaitForSingleObject(mutex_.get(), 0));
}

void InterprocessMutex::set_name(std::wstring name) { name_ = std::move(name); }

void InterprocessMutex::set_name(const wchar_t* name) { name_ = name ? name : L""; }

}  // namespace webmoat
