// The lock interface, its in-process implementations and the ways to hold them.
// `Mutex` guards the service's state; the system-wide update lock implements the same
// interface. A `Mutex` is re-entrant for the thread that holds it and is held only for
// short, bounded work. `LockGuard` holds a lock for a scope, waiting for it;
// `acquire_if_free()` takes it only when nobody holds it and hands back a `LockRelease`
// that lets it go. `SharedMutex` guards the URL database: many readers at once
// (probes), one writer alone (the table swap).
#pragma once

#include <windows.h>

#include <cstddef>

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

// A reader/writer lock: any number of threads hold it shared at once, or one holds it
// exclusively. Not re-entrant in either mode: a thread that holds it must not take it
// again, and it releases it on the thread that took it. Needs no set-up and no
// clean-up, and cannot fail. Held only for short, bounded work.
//
// It is kStripes slim reader/writer locks, each on cache lines of its own. A reader
// takes only the stripe of its thread (by thread id), so readers on different stripes
// write no memory in common: one lock word that every reader wrote would move between
// the processors' caches on every acquisition and release, and would hold many readers
// to the pace of that one line. A writer takes every stripe exclusively, always in the
// same order, so that it excludes the readers of all of them and two writers cannot
// deadlock; a try_lock that finds a stripe busy lets go of those it took. Readers and
// writers exclude each other exactly as with one slim reader/writer lock, since every
// reader holds one stripe shared and a writer needs each of them exclusively.
// It has the names of std::shared_mutex, so that std::lock_guard and std::shared_lock
// hold it for a scope.
class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() {
    for (Stripe& stripe : stripes_) AcquireSRWLockExclusive(&stripe.lock);
  }
  void unlock() {
    for (std::size_t i = kStripes; i-- > 0;) ReleaseSRWLockExclusive(&stripes_[i].lock);
  }
  void lock_shared() { AcquireSRWLockShared(&own_stripe()); }
  void unlock_shared() { ReleaseSRWLockShared(&own_stripe()); }
  // True when taken, as std::shared_mutex's; the caller then releases it.
  bool try_lock() {
    for (std::size_t i = 0; i < kStripes; ++i) {
      if (TryAcquireSRWLockExclusive(&stripes_[i].lock) != FALSE) continue;
      while (i-- > 0) ReleaseSRWLockExclusive(&stripes_[i].lock);
      return false;
    }
    return true;
  }
  bool try_lock_shared() { return TryAcquireSRWLockShared(&own_stripe()) != FALSE; }

  // Enough that the threads of a busy host seldom share one: thread ids are multiples of
  // four, and threads created one after another get ids close together.
  static constexpr std::size_t kStripes = 32;

 private:
  // The lock word in the middle of 128 bytes: whatever the object's alignment, no two
  // lock words share a cache line or an adjacent pair of lines (which some processors
  // fetch together), and no lock word shares a line with the members around the lock
  // (the word is aligned to its size, so it never straddles a line).
  struct Stripe {
    char before[64];
    SRWLOCK lock = SRWLOCK_INIT;
    char after[128 - 64 - sizeof(SRWLOCK)];
  };

  SRWLOCK& own_stripe() { return stripes_[(GetCurrentThreadId() >> 2) % kStripes].lock; }

  Stripe stripes_[kStripes];
};

}  // namespace webmoat
