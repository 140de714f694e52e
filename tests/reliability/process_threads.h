// The threads of this process, as a snapshot of the system sees them.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include "core/handle.h"

namespace webmoat::test {

inline int threads_of_this_process() {
  const DWORD self = GetCurrentProcessId();
  UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return -1;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  return count;
}

// Threads that have ended may take a moment to leave the snapshot.
inline int threads_settled_at_most(int expected) {
  int count = threads_of_this_process();
  for (int i = 0; i < 40 && count > expected; ++i) {
    Sleep(50);
    count = threads_of_this_process();
  }
  return count;
}

}  // namespace webmoat::test
