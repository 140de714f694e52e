// Second process for the cross-process lock tests: takes a named InterprocessMutex and
// holds it while the test process watches.
//   mutex_holder.exe MUTEX READY_EVENT GO_EVENT MODE
// Signals READY once the mutex is held. Then, by MODE:
//   release  waits for GO, unlocks, signals READY again, waits for GO, exits 0
//   exit     waits for GO, exits 0 still holding the mutex (it becomes abandoned)
//   hold     holds it until the test terminates the process
// Exit codes above 0 say what went wrong before READY.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "core/handle.h"
#include "core/interprocess_mutex.h"

namespace {

enum HolderExit { kDone = 0, kBadArguments = 10, kNoEvents = 11, kNoMutex = 12, kBusy = 13 };

int hold(const std::wstring& mutex_name, HANDLE ready, HANDLE go, const std::wstring& mode) {
  webmoat::InterprocessMutex mutex;
  mutex.set_name(mutex_name);
  if (mutex.open() != webmoat::WEBMOAT_OK) return kNoMutex;
  webmoat::LockRelease held = mutex.acquire_if_free();
  if (!held) return kBusy;
  SetEvent(ready);
  if (mode == L"hold") Sleep(INFINITE);
  WaitForSingleObject(go, INFINITE);
  if (mode == L"exit") ExitProcess(kDone);
  held.release();
  SetEvent(ready);
  WaitForSingleObject(go, INFINITE);
  return kDone;
}

}  // namespace

int main() {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!args || count != 5) return kBadArguments;
  const std::wstring mutex_name = args[1], mode = args[4];
  webmoat::UniqueHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, args[2]));
  webmoat::UniqueHandle go(OpenEventW(SYNCHRONIZE, FALSE, args[3]));
  LocalFree(args);
  if (!ready || !go) return kNoEvents;
  return hold(mutex_name, ready.get(), go.get(), mode);
}
