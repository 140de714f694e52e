// The lock interface, its in-process implementation and the two ways to hold one.
// `Mutex` guards the URL database; the system-wide update lock implements the same
// interface. A `Mutex` is re-entrant for the thread that holds it and is held only for
// short, bounded work. `LockGuard` holds a lock for a scope, waiting for it;
// `acquire_if_free()` takes it only when nobody holds it and hands back a `LockRelease`
// that lets it go.
#pragma once

#include <windows.h>

#include "core/result.h"

namespace webmoat {

class Lockable;

// One acquisition of a Lockable, released when the token goes (or at release()). Empty
// when the lock was busy: test it before relying on the lock. Move-only; release it on
// the thread that acquired it (a Windows mutex belongs to that thread).
class LockRelease {
 public:
  LockRelease() noexcept = default;
  explicit LockRelease(Lockable* held) noexcept : held_(held) {}
  LockRelease(LockRelease&& other) noexcept : held_(other.held_) { other.held_ = nullptr; }
  LockRelease& operator=(LockRelease&& other) noexcept;
  LockRelease(const LockRelease&) = delete;
  LockRelease& operator=(const LockRelease&) = delete;
  ~LockRelease() { release(); }

  explicit operator bool() const noexcept { return held_ != nullptr; }
  inline void release() noexcept;

 private:
  Lockable* held_ = nullptr;
};

class Lockable {
 public:
  virtual Result open() = 0;
  virtual bool is_open() = 0;
  // 0 when acquired; waits without a time limit.
  virtual Result lock() = 0;
  virtual void unlock() = 0;
  // Takes the lock only when it is free, without waiting: a token that holds it, or an
  // empty token when it is busy.
  LockRelease acquire_if_free() { return LockRelease(try_acquire() ? this : nullptr); }
  virtual ~Lockable() = default;

 protected:
  // True when the lock is now held by the caller; false when busy. Never waits.
  virtual bool try_acquire() = 0;
};

inline LockRelease& LockRelease::operator=(LockRelease&& other) noexcept {
  if (this != &other) {
    release();
    held_ = other.held_;
    other.held_ = nullptr;
  }
  return *this;
}

inline void LockRelease::release() noexcept {
  if (held_) held_->unlock();
  held_ = nullptr;
}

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

 protected:
  bool try_acquire() override { return TryEnterCriticalSection(&section_) != FALSE; }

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
