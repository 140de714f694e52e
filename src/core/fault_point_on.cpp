// Test builds only (webmoat_faults.dll): with WEBMOAT_FAULT_AFTER_LOG_LINE=N in the
// environment the process ends itself, without any clean-up, right after its N-th log
// line. Every step of an update logs, so the crash tests stop an update at each step
// boundary in turn. The line that was last written is in the log, and the exit code
// tells a fault from an ordinary end.
#include "core/fault_point.h"

#include <windows.h>

#include <atomic>
#include <cwchar>

namespace webmoat {
namespace {

constexpr UINT kFaultExitCode = 0xFA;

long fault_line() {
  wchar_t value[32];
  const DWORD length = GetEnvironmentVariableW(L"WEBMOAT_FAULT_AFTER_LOG_LINE", value, 32);
  return length > 0 && length < 32 ? std::wcstol(value, nullptr, 10) : 0;
}

}  // namespace

void fault_point_after_log_line() noexcept {
  static const long target = fault_line();
  static std::atomic<long> lines{0};
  if (target > 0 && ++lines == target) TerminateProcess(GetCurrentProcess(), kFaultExitCode);
}

}  // namespace webmoat
