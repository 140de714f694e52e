// Windows child processes for the reliability tests: a Windows parent can wait for a
// Windows child under Wine (not for a Unix one). The child inherits the parent's
// environment, so a test sets variables in its own process first (ScopedEnv).
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "core/handle.h"
#include "support/temp_folder.h"

namespace webmoat::test {

struct ChildOutcome {
  bool started = false;
  bool finished = false;  // false: still running at the time limit, then terminated
  DWORD exit_code = 0;
  std::string output;  // standard output and error together
};

// One child whose standard output and error go to a file.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool start(const std::wstring& command_line, const std::wstring& output_path) {
    output_path_ = output_path;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueFile output(CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  CREATE_ALWAYS, 0, nullptr));
    if (!output) return said_why(L"CreateFileW", output_path);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output.get();
    startup.hStdError = output.get();
    std::wstring mutable_line = command_line;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
      return said_why(L"CreateProcessW", command_line);
    CloseHandle(info.hThread);
    process_.reset(info.hProcess);
    return true;
  }

  HANDLE handle() const { return process_.get(); }

  ChildOutcome wait(DWORD timeout_ms) {
    ChildOutcome outcome;
    if (!process_) return outcome;
    outcome.started = true;
    if (WaitForSingleObject(process_.get(), timeout_ms) != WAIT_OBJECT_0) {
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), INFINITE);
    } else {
      outcome.finished = true;
    }
    GetExitCodeProcess(process_.get(), &outcome.exit_code);
    process_.reset();
    outcome.output = read_file(output_path_);
    return outcome;
  }

 private:
  // A child that does not start fails the test that needed it; the error says why.
  static bool said_why(const wchar_t* call, const std::wstring& what) {
    std::fprintf(stderr, "ChildProcess: %ls failed with error %lu for %ls\n", call, GetLastError(), what.c_str());
    return false;
  }

  UniqueHandle process_;
  std::wstring output_path_;
};

inline ChildOutcome run_child(const std::wstring& command_line, const std::wstring& output_path,
                              DWORD timeout_ms) {
  ChildProcess child;
  if (!child.start(command_line, output_path)) return ChildOutcome();
  return child.wait(timeout_ms);
}

// "path" with quotes, for a command line.
inline std::wstring quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// The folder of this test program, with a trailing backslash: the reliability programs
// are built side by side.
inline std::wstring own_folder() {
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, length);
  return path.substr(0, path.find_last_of(L"\\/") + 1);
}

}  // namespace webmoat::test
