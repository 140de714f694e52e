// One operation on a system thread of its own. A concrete kind overrides run(); its
// owner starts it, waits on it and deletes it through a Thread pointer. The object must
// outlive its thread: delete it once the thread has ended, or accept that deleting it
// earlier terminates the thread by force.
//
// The thread holds a reference on the module that contains this code from before it is
// created until it has left that code for good (FreeLibraryAndExitThread). So a host
// that unloads the library while the thread works only gives up its own reference; the
// module is unloaded, on this thread, once the work is done. Nothing is ever terminated
// in the middle of its work by an unload, where it might hold the heap's lock.
// start(), wait(), exit_code() and the destructor belong to the owner's thread; run()
// runs on the new thread.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/handle.h"
#include "core/result.h"

namespace webmoat {

// The host's completion function for the background exports: called with the C calling
// convention on the background thread, after the operation and before the thread ends.
// `user_data` is handed back exactly as the host gave it.
typedef void(__cdecl* CompletionCallback)(std::int32_t result, void* user_data);

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // A thread that still runs is terminated with exit code 1 before its handle is closed.
  virtual ~Thread();

  // 1 when a thread was already started on this object (nothing new is started) or the
  // system refuses to create one; 0 when the new thread is running.
  Result start();

  bool has_thread() const { return static_cast<bool>(thread_); }
  // True when the thread has ended within `milliseconds` (0 to poll, INFINITE to wait).
  // False while it runs, when the wait fails, or when there is no thread.
  bool wait(DWORD milliseconds) const;
  // The ended thread's exit code: run()'s result, or 1 after a forced stop.
  // STILL_ACTIVE (259) while it runs; 1 when there is no thread.
  std::int32_t exit_code() const;
  // For waits the owner composes itself; null before start().
  HANDLE handle() const { return thread_.get(); }

  // The system thread's start routine. No object: exit code 1. Otherwise run()'s
  // result; an exception escaping run() ends the thread with 1 instead of the process.
  static DWORD WINAPI thread_entry(void* object);

 protected:
  virtual std::int32_t run() = 0;

  // Terminates a thread that still runs (exit code 1) and closes the handle; on the
  // thread itself (its module reference given back unloads the module, and the
  // teardown deletes this object) it only closes the handle. The base
  // destructor does this; a concrete kind whose run() uses members with destructors of
  // their own calls it first in its destructor, so they are not destroyed under a
  // running thread.
  void stop();

 private:
  UniqueHandle thread_;
};

// Starts `routine(parameter)` on a new thread that holds a reference on the module
// containing this code from before it is created until its last step, when it gives
// the reference back with FreeLibraryAndExitThread: a host may unload the library while
// the thread runs, and the module stays until the thread has left it. The thread's exit
// code is the routine's result. A null handle (and nothing run) when the system refuses.
// Every thread of the library starts here.
UniqueHandle start_pinned_thread(LPTHREAD_START_ROUTINE routine, void* parameter) noexcept;

}  // namespace webmoat
