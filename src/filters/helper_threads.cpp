// Windows helper threads: each holds a reference on the module that contains this code
// from before it is created until it has left that code for good.
#include "filters/helper_threads.h"

#include <windows.h>

#include <memory>
#include <utility>

#include "core/handle.h"

namespace webmoat {
namespace {

// Longer than any block takes; only a thread that cannot end (its exit waits for a
// loader lock that another thread keeps) lets the wait run out.
constexpr DWORD kEndWaitMs = 10000;

struct HelperStart {
  std::function<void()> body;
  UniqueHmodule module;  // the reference the thread gives back as it ends
};

DWORD WINAPI helper_main(void* parameter) {
  HMODULE module = nullptr;
  {
    std::unique_ptr<HelperStart> start(static_cast<HelperStart*>(parameter));
    module = start->module.release();
    try {
      start->body();
    } catch (...) {
    }
  }
  // Giving the reference back may unload the module, so the thread must not return into it.
  FreeLibraryAndExitThread(module, 0);
}

}  // namespace

HelperThreads::~HelperThreads() {
  for (void* handle : handles_) UniqueHandle closing(handle);
}

bool HelperThreads::start(std::function<void()> body) noexcept {
  try {
    handles_.reserve(handles_.size() + 1);
    auto start = std::make_unique<HelperStart>();
    start->body = std::move(body);
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&helper_main),
                            start->module.put()))
      return false;
    UniqueHandle thread(CreateThread(nullptr, 0, &helper_main, start.get(), 0, nullptr));
    if (!thread) return false;  // `start` gives the module reference back
    start.release();  // the thread owns it now
    handles_.push_back(thread.release());
    return true;
  } catch (...) {
    return false;
  }
}

void HelperThreads::wait_for(const std::vector<bool>& began) noexcept {
  const DWORD start = GetTickCount();
  for (std::size_t i = 0; i < handles_.size() && i < began.size(); ++i) {
    const DWORD elapsed = GetTickCount() - start;
    if (began[i]) WaitForSingleObject(handles_[i], elapsed < kEndWaitMs ? kEndWaitMs - elapsed : 0);
  }
}

}  // namespace webmoat
