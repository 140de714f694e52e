#include <windows.h>

#include "service/feed_manager.h"
#include "integration/hoverlens.h"

// Nothing happens at load: the service object is created by the first export call that
// needs it. At unload it is torn down, as far as that is safe under the loader lock.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH) {
    const bool process_exiting = reserved != nullptr;
    webmoat::FeedManager::unload(process_exiting);
    // At process exit the component may already be gone: it is not called then.
    if (!process_exiting) webmoat::hoverlens_release();
  }
  return TRUE;
}
