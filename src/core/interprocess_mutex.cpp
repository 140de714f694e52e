#include "core/interprocess_mutex.h"

#include <utility>
#include <vector>

#include "core/log.h"

namespace webmoat {
namespace {

// A mutex whose owner ended without releasing it is handed to the waiter, which then
// owns it like any acquired mutex and must release it.
bool acquired(DWORD wait_result) {
  return wait_result == WAIT_OBJECT_0 || wait_result == WAIT_ABANDONED;
}

// A security descriptor whose DACL lets only the process's user at the object: no other
// user (and no other session's service) may open it, hold it or close it for us. Owns
// the buffers the descriptor points into.
class UserOnlyDescriptor {
 public:
  // False when the token's user or the descriptor cannot be had.
  bool build() {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    user_.resize(size);
    if (!GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) return false;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    return InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) &&
           AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, sid) &&
           InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE);
  }
  SECURITY_ATTRIBUTES* attributes() {
    attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    return &attributes_;
  }

 private:
  std::vector<BYTE> user_;  // TOKEN_USER, whose SID the ACE copies
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// What holds `name` when a mutex of it cannot be created or opened: another kind of
// object (its type, as far as it can be told), or one this user may not open.
const wchar_t* squatter_of(const std::wstring& name, DWORD error) {
  if (error == ERROR_ACCESS_DENIED) return L"an object this user may not open";
  if (error != ERROR_INVALID_HANDLE) return nullptr;  // the type does not match: not a squat otherwise
  if (UniqueHandle(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()))) return L"an event";
  if (UniqueHandle(OpenSemaphoreW(SYNCHRONIZE, FALSE, name.c_str()))) return L"a semaphore";
  if (UniqueHandle(OpenWaitableTimerW(SYNCHRONIZE, FALSE, name.c_str()))) return L"a waitable timer";
  return L"an object that is not a mutex";
}

}  // namespace

Result InterprocessMutex::open() {
  if (name_.empty()) return WEBMOAT_ERROR_GENERAL;
  UserOnlyDescriptor descriptor;
  UniqueHandle created(
      CreateMutexW(descriptor.build() ? descriptor.attributes() : nullptr, FALSE, name_.c_str()));
  if (!created) {
    // Both names can be computed by anyone: an object of another kind (or another
    // user's) under one keeps every update out for as long as it exists, as a holder of
    // the lock would.
    const DWORD error = GetLastError();
    const wchar_t* squatter = squatter_of(name_, error);
    if (!squatter) {
      log_key_int(L"---WEBMOAT---InterprocessMutex: CreateMutexW failed, error", static_cast<std::int32_t>(error));
      return WEBMOAT_ERROR_GENERAL;
    }
    log_key_value(std::wstring(L"---WEBMOAT---InterprocessMutex: the lock's name is taken by ") + squatter, name_);
    return WEBMOAT_ERROR_BUSY;
  }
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
