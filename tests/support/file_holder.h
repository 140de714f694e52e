// file_holder.exe (built beside the core tests) holding a file open in a process of its
// own, as a virus scanner or a backup tool does: with read and write sharing only (no
// rename or delete meanwhile), or with none at all (no other open either); until
// destroyed, or only for `hold_ms` milliseconds after it is ready.
#pragma once

#include <windows.h>

#include <string>

#include "core/handle.h"

namespace webmoat::test {

class FileHolder {
 public:
  explicit FileHolder(const std::wstring& path, bool exclusive = false, DWORD hold_ms = 0) {
    static LONG counter = 0;
    const std::wstring ready_name = L"Local\\WebmoatTestFileHolder-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                    std::to_wstring(InterlockedIncrement(&counter));
    ready_.reset(CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
    wchar_t own[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    std::wstring command(own);
    command = L"\"" + command.substr(0, command.find_last_of(L'\\') + 1) + L"file_holder.exe\" \"" + path + L"\" " +
              ready_name;
    if (exclusive || hold_ms > 0) command += std::wstring(exclusive ? L" none " : L" readwrite ") + std::to_wstring(hold_ms);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (!ready_ || !CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &started)) {
      return;
    }
    process_.reset(started.hProcess);
    UniqueHandle thread(started.hThread);
    const HANDLE either[] = {ready_.get(), process_.get()};
    holding_ = WaitForMultipleObjects(2, either, FALSE, 10000) == WAIT_OBJECT_0;
  }
  ~FileHolder() {
    if (!process_) return;
    TerminateProcess(process_.get(), 99);
    WaitForSingleObject(process_.get(), 10000);
  }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  bool holding() const { return holding_; }

 private:
  UniqueHandle ready_, process_;
  bool holding_ = false;
};

}  // namespace webmoat::test
