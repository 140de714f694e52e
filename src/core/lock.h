// The lock interface and its in-process implementation.
// `Mutex` guards the URL database; the system-wide update lock implements the same
// interface. A `Mutex` is re-entrant for the thread that holds it and is held only for
// short, bounded work.
#pragma once

#include <windows.h>

#include "core/result.h"

namespace webmoat {

class Lockable {
 public:
  virtual Result open() = 0;
  virtual bool is_open() = 0;
  // 0 when acquired; waits without a time limit.
  virtual Result lock() = 0;
  virtual void unlock() = 0;
  // True means the lock is busy and was not taken; false means the caller now holds it.
  // The reverse of std::mutex::try_lock, on purpose: callers read it as "is it busy?".
  // Every caller relies on it, so it is not to be turned round.
  virtual bool try_lock() = 0;
  virtual ~Lockable() = default;
};

class Mutex final : public Lockable {
 public:
  Mutex() { InitializeCriticalSection(&section_); }
  ~Mutex() override { DeleteCriticalSection(&section_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Result open() override { return WEBMOAT_OK; }
  bool is_open() override { return true; }
  Result lock() override {
    EnterCriticalSection(&section_);
    return WEBMOAT_OK;
  }
  void unlock() override { LeaveCriticalSection(&section_); }
  bool try_lock() override { return TryEnterCriticalSection(&section_) == FALSE; }

 private:
  CRITICAL_SECTION section_;
};

// The lock of a function-local static that lives until the module unloads or the
// process ends. It needs no creating and no destroying (a critical section's deletion
// frees its debug record on the process heap), so the runtime's teardown of statics
// takes no lock and frees nothing: at process exit that teardown runs after the system
// has stopped every other thread wherever it was, perhaps holding the heap's lock. Not
// re-entrant; use with std::lock_guard.
class StaticLock {
 public:
  constexpr StaticLock() = default;
  StaticLock(const StaticLock&) = delete;
  StaticLock& operator=(const StaticLock&) = delete;

  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// Holds a Lockable for one scope; used only where the lock must be taken.
class LockGuard {
 public:
  explicit LockGuard(Lockable& lock) : lock_(lock) { lock_.lock(); }
  ~LockGuard() { lock_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lockable& lock_;
};

}  // namespace webmoat
