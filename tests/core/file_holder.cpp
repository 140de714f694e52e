// Second process for the log tests: holds a file open with read and write sharing but
// no delete sharing, as a virus scanner or a backup tool may, so that nobody can rename
// or delete it meanwhile.
//   file_holder.exe PATH READY_EVENT
// Signals READY once the file is open and holds it until the test terminates the
// process. Exit codes above 0 say what went wrong before READY.
#include <windows.h>
#include <shellapi.h>

#include "core/handle.h"

namespace {

enum HolderExit { kBadArguments = 10, kNoEvent = 11, kNoFile = 12 };

}  // namespace

int main() {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!args || count != 3) return kBadArguments;
  const webmoat::UniqueFile file(CreateFileW(args[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  const webmoat::UniqueHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, args[2]));
  LocalFree(args);
  if (!ready) return kNoEvent;
  if (!file) return kNoFile;
  SetEvent(ready.get());
  Sleep(INFINITE);
  return 0;
}
