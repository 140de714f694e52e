// The system-wide named lock: a Windows mutex shared by every process that opens the
// same name. It is the update lock of the feed manager, which names it once, opens it
// before its first foreground update and only ever takes it with acquire_if_free(),
// never waits for it.
// Ownership belongs to the thread that acquired it, so unlock on that thread. One
// object is not meant to be opened or renamed from several threads at once.
#pragma once

#include <string>

#include "core/handle.h"
#include "core/lock.h"

namespace webmoat {

class InterprocessMutex : public Lockable {
 public:
  InterprocessMutex() = default;
  InterprocessMutex(const InterprocessMutex&) = delete;
  InterprocessMutex& operator=(const InterprocessMutex&) = delete;

  // 0 once a handle is held; 9 when the name is taken by an object that is not a mutex
  // (an event, a semaphore) or by one this user may not open, with a log line that says
  // which; 1 for an empty name or when the system gives no handle for another reason.
  // Creates the mutex (not owned), open to this user only, or opens the one another
  // process created first.
  Result open() override;
  bool is_open() override;
  // No handle: 1. Otherwise waits without a time limit; 0 when acquired, 1 when the wait fails.
  Result lock() override;
  void unlock() override;
  ~InterprocessMutex() override = default;

  // The name matters only at the next open; an open handle is left as it is.
  virtual void set_name(std::wstring name);
  virtual void set_name(const wchar_t* name);

  const std::wstring& name() const { return name_; }

 protected:
  // False: busy elsewhere, or the wait failed (or there is no handle). True: now held.
  bool try_acquire() override;

 private:
  UniqueHandle mutex_;
  std::wstring name_;
};

}  // namespace webmoat
