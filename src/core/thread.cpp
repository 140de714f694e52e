#include "core/thread.h"

namespace webmoat {

Thread::~Thread() { stop(); }

Result Thread::start() {
  if (thread_) return WEBMOAT_ERROR_GENERAL;
  thread_.reset(CreateThread(nullptr, 0, &Thread::thread_entry, this, 0, nullptr));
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
  // An ended thread keeps its exit code: only one that still runs is terminated.
  if (WaitForSingleObject(thread_.get(), 0) != WAIT_OBJECT_0) {
    TerminateThread(thread_.get(), WEBMOAT_ERROR_GENERAL);
  }
  thread_.reset();
}

}  // namespace webmoat
