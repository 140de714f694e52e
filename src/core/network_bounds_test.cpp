// Test builds only (webmoat_faults.dll): WEBMOAT_TEST_NETWORK_TIMEOUT_MS and
// WEBMOAT_TEST_UPDATE_DEADLINE_MS in the environment replace the build settings, read
// at each update. A value that is missing, 0 or not a number leaves the setting.
#include "core/network_bounds.h"

#include <windows.h>

#include <cwchar>

#include "webmoat_build_settings.h"

namespace webmoat {
namespace {

std::uint32_t milliseconds_from_environment(const wchar_t* name, std::uint32_t fallback) {
  wchar_t value[32];
  const DWORD length = GetEnvironmentVariableW(name, value, 32);
  if (length == 0 || length >= 32) return fallback;
  const unsigned long parsed = std::wcstoul(value, nullptr, 10);
  return parsed > 0 ? static_cast<std::uint32_t>(parsed) : fallback;
}

}  // namespace

NetworkBounds network_bounds() noexcept {
  return {milliseconds_from_environment(L"WEBMOAT_TEST_NETWORK_TIMEOUT_MS", build::kNetworkTimeoutSeconds * 1000u),
          milliseconds_from_environment(L"WEBMOAT_TEST_UPDATE_DEADLINE_MS", build::kUpdateDeadlineSeconds * 1000u)};
}

}  // namespace webmoat
