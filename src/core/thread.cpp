#include "core/thread.h"

namespace webmoat {

Thread::~Thread() { stop(); }

Result Thread::start() {
  if (thread_) return WEBMOAT_ERROR_GENERAL;
  UniqueHmodule module;  // given back here unless the new thread takes it over
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Thread::thread_entry),
                          module.put()))
    return WEBMOAT_ERROR_GENERAL;
  module_ = module.get();
  thread_.reset(CreateThread(nullptr, 0, &Thread::thread_entry, this, 0, nullptr));
  if (!thread_) {
    module_ = nullptr;
    return WEBMOAT_ERROR_GENERAL;
  }
  module.release();  // the thread gives it back as it ends
  return WEBMOAT_OK;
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
  auto* thread = static_cast<Thread*>(object);
  const HMODULE module = thread->module_;  // the object may be gone once run() is over
  DWORD code = WEBMOAT_ERROR_GENERAL;
  try {
    code = static_cast<DWORD>(thread->run());
  } catch (...) {
  }
  // Giving the reference back may unload the module, so the thread must not return into it.
  FreeLibraryAndExitThread(module, code);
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
