// Windows helper threads: each holds a reference on the module that contains this code
// from before it is created until it has left that code for good (start_pinned_thread).
#include "filters/helper_threads.h"

#include <windows.h>

#include <memory>
#include <utility>

#include "core/handle.h"
#include "core/thread.h"

namespace webmoat {
namespace {

// Longer than any block takes; only a thread that cannot end (its exit waits for a
// loader lock that another thread keeps) lets the wait run out.
constexpr DWORD kEndWaitMs = 10000;

DWORD WINAPI helper_main(void* parameter) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(parameter));
  try {
    (*body)();
  } catch (...) {
  }
  return 0;
}

}  // namespace

HelperThreads::~HelperThreads() {
  for (void* handle : handles_) UniqueHandle closing(handle);
}

bool HelperThreads::start(std::function<void()> body) noexcept {
  try {
    handles_.reserve(handles_.size() + 1);
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    UniqueHandle thread = start_pinned_thread(&helper_main, owned.get());
    if (!thread) return false;
    owned.release();  // the thread owns it now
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
