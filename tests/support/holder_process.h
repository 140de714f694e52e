// A holder program built beside the running test (file_holder.exe, mutex_holder.exe) in a
// process of its own, holding what its arguments name while the test watches. The test
// and the holder meet through two named events: the holder signals READY (once it holds,
// or again after a step) and waits for GO. Both are auto-reset: each READY is seen once.
// The process is ended when this is destroyed, unless it has ended by itself.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "core/handle.h"

namespace webmoat::test {

class HolderProcess {
 public:
  static constexpr DWORD kTimeoutMs = 10000;

  // Starts `program` with the arguments that `arguments` gives for the names of the
  // READY and GO events; started() tells whether it could.
  HolderProcess(const wchar_t* program,
                const std::function<std::wstring(const std::wstring& ready, const std::wstring& go)>& arguments) {
    static LONG counter = 0;
    const std::wstring prefix = L"Local\\WebmoatTestHolder-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(InterlockedIncrement(&counter));
    ready_.reset(CreateEventW(nullptr, FALSE, FALSE, (prefix + L"-ready").c_str()));
    go_.reset(CreateEventW(nullptr, FALSE, FALSE, (prefix + L"-go").c_str()));
    if (!ready_ || !go_) return;
    std::wstring command = L"\"" + beside_this_program(program) + L"\" " + arguments(prefix + L"-ready", prefix + L"-go");
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
      return;
    }
    process_.reset(started.hProcess);
    UniqueHandle thread(started.hThread);
  }
  ~HolderProcess() {
    if (process_ && WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) kill();
  }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  bool started() const { return static_cast<bool>(process_); }
  // True once the holder signalled READY; false when it ended first or took too long.
  bool wait_ready() {
    if (!process_) return false;
    const HANDLE either[] = {ready_.get(), process_.get()};
    return WaitForMultipleObjects(2, either, FALSE, kTimeoutMs) == WAIT_OBJECT_0;
  }
  void go() { SetEvent(go_.get()); }
  void kill() {
    TerminateProcess(process_.get(), 99);
    WaitForSingleObject(process_.get(), kTimeoutMs);
  }
  // The exit code once the process has ended; STILL_ACTIVE when it did not end in time.
  DWORD wait_exit() {
    DWORD code = STILL_ACTIVE;
    if (WaitForSingleObject(process_.get(), kTimeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(process_.get(), &code);
    return code;
  }

 private:
  static std::wstring beside_this_program(const wchar_t* file) {
    wchar_t own[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    const std::wstring path = own;
    return path.substr(0, path.find_last_of(L'\\') + 1) + file;
  }

  UniqueHandle ready_, go_, process_;
};

}  // namespace webmoat::test
