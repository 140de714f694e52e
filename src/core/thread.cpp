#include "core/thread.h"

#include <new>

namespace webmoat {
namespace {

struct PinnedStart {
  LPTHREAD_START_ROUTINE routine;
  void* parameter;
  HMODULE module;  // the reference the thread gives back as it ends
};

DWORD WINAPI pinned_entry(void* start_parameter) {
  const PinnedStart start = *static_cast<PinnedStart*>(start_parameter);
  delete static_cast<PinnedStart*>(start_parameter);
  const DWORD code = start.routine(start.parameter);
  // Giving the reference back may unload the module, so the thread must not return into it.
  FreeLibraryAndExitThread(start.module, code);
}

}  // namespace

UniqueHandle start_pinned_thread(LPTHREAD_START_ROUTINE routine, void* parameter) noexcept {
  UniqueHmodule module;  // given back here unless the new thread takes it over
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&pinned_entry),
                          module.put()))
    return UniqueHandle();
  auto* start = new (std::nothrow) PinnedStart{routine, parameter, module.get()};
  if (!start) return UniqueHandle();
  UniqueHandle thread(CreateThread(nullptr, 0, &pinned_entry, start, 0, nullptr));
  if (!thread) {
    delete start;
    return UniqueHandle();
  }
  module.release();  // the thread gives it back as it ends
  return thread;
}

Thread::~Thread() { stop(); }

Result Thread::start() {
  if (thread_) return WEBMOAT_ERROR_GENERAL;
  thread_ = start_pinned_thread(&Thread::thread_entry, this);
  return thread_ ? WEBMOAT_OK : WEBMOAT_ERROR_GENERAL;
}

bool Thread::wait(DWORD milliseconds) const {
  if (!thread_) return false;
  return WaitForSingleObject(thread_.get(), milliseconds) == WAIT_OBJECT_0;
}

std::int32_t Thread::exit_code() const {
  DWORD code = WEBMOAT_ERROR_GENERAL;
  if (!thread_ || !GetExitCodeThread(thread_.get(), &code)) return WEBMOAT_ERROR_GENERAL;
  return static_cast<std::int32_t>(code);
}

DWORD WINAPI Thread::thread_entry(void* object) {
  if (!object) return WEBMOAT_ERROR_GENERAL;
  try {
    return static_cast<DWORD>(static_cast<Thread*>(object)->run());
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

void Thread::stop() {
  if (!thread_) return;
  // An ended thread keeps its exit code: only one that still runs is terminated, and
  // never the calling thread, which is then on its way out.
  if (GetThreadId(thread_.get()) != GetCurrentThreadId() && WaitForSingleObject(thread_.get(), 0) != WAIT_OBJECT_0) {
    TerminateThread(thread_.get(), WEBMOAT_ERROR_GENERAL);
  }
  thread_.reset();
}

}  // namespace webmoat
