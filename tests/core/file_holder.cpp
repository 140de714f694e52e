// Second process for the log tests: holds a file open with read and write sharing but
// no delete sharing, as a virus scanner or a backup tool may, so that nobody can rename
// or delete it meanwhile.
//   file_holder.exe PATH READY_EVENT [readwrite|none MS]
// Signals READY once the file is open and holds it until the test terminates the
// process, or with MS above 0 only for that many milliseconds. "none" shares nothing
// (no other open either). Exit codes above 0 say what went wrong before READY.
#include <windows.h>
#include <shellapi.h>

#include <cwchar>

#include "core/handle.h"

namespace {

enum HolderExit { kBadArguments = 10, kNoEvent = 11, kNoFile = 12 };

}  // namespace

int main() {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!args || (count != 3 && count != 5)) return kBadArguments;
  const bool exclusive = count == 5 && std::wcscmp(args[3], L"none") == 0;
  const DWORD hold_ms = count == 5 ? std::wcstoul(args[4], nullptr, 10) : 0;
  webmoat::UniqueFile file(CreateFileW(args[1], GENERIC_READ | GENERIC_WRITE,
                                       exclusive ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
  const webmoat::UniqueHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, args[2]));
  LocalFree(args);
  if (!ready) return kNoEvent;
  if (!file) return kNoFile;
  SetEvent(ready.get());
  if (hold_ms > 0) {
    Sleep(hold_ms);
    file.reset();
  }
  Sleep(INFINITE);
  return 0;
}
