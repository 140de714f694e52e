// The lock interface and its in-process implementations.
// `Mutex` guards the service's state; the system-wide update lock implements the same
// interface. A `Mutex` is re-entrant for the thread that holds it and is held only for
// short, bounded work. `SharedMutex` guards the URL database: many readers at once
// (probes), one writer alone (the table swap).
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

// A slim reader/writer lock: any number of threads hold it shared at once, or one holds
// it exclusively. Not re-entrant in either mode: a thread that holds it must not take
// it again. Needs no set-up and no clean-up, and cannot fail. Held only for short,
// bounded work.
class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  void lock_shared() { AcquireSRWLockShared(&lock_); }
  void unlock_shared() { ReleaseSRWLockShared(&lock_); }
  // True when taken, as std::shared_mutex's; the caller then releases it.
  bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != FALSE; }
  bool try_lock_shared() { return TryAcquireSRWLockShared(&lock_) != FALSE; }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// Holds a SharedMutex exclusively for one scope.
class ExclusiveGuard {
 public:
  explicit ExclusiveGuard(SharedMutex& lock) : lock_(lock) { lock_.lock(); }
  ~ExclusiveGuard() { lock_.unlock(); }
  ExclusiveGuard(const ExclusiveGuard&) = delete;
  ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;

 private:
  SharedMutex& lock_;
};

// Holds a SharedMutex shared for one scope.
class SharedGuard {
 public:
  explicit SharedGuard(SharedMutex& lock) : lock_(lock) { lock_.lock_shared(); }
  ~SharedGuard() { lock_.unlock_shared(); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  SharedMutex& lock_;
};

}  // namespace webmoat
