// Test builds only (webmoat_faults.dll): WEBMOAT_TEST_NETWORK_TIMEOUT_MS,
// WEBMOAT_TEST_UPDATE_DEADLINE_MS and WEBMOAT_TEST_MAX_DOWNLOAD_BYTES in the environment
// replace the build settings, read at each update. A value that is missing, 0 or not a number leaves the setting.
#include "core/network_bounds.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "webmoat_build_settings.h"

namespace webmoat {
namespace {

std::uint64_t number_from_environment(const wchar_t* name, std::uint64_t fallback) {
  wchar_t value[32];
  const DWORD length = GetEnvironmentVariableW(name, value, 32);
  if (length == 0 || length >= 32) return fallback;
  const unsigned long long parsed = std::wcstoull(value, nullptr, 10);
  return parsed > 0 ? parsed : fallback;
}

std::uint32_t milliseconds_from_environment(const wchar_t* name, std::uint32_t fallback) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(number_from_environment(name, fallback), UINT32_MAX));
}

}  // namespace

NetworkBounds network_bounds() noexcept {
  return {milliseconds_from_environment(L"WEBMOAT_TEST_NETWORK_TIMEOUT_MS", build::kNetworkTimeoutSeconds * 1000u),
          milliseconds_from_environment(L"WEBMOAT_TEST_UPDATE_DEADLINE_MS", build::kUpdateDeadlineSeconds * 1000u),
          number_from_environment(L"WEBMOAT_TEST_MAX_DOWNLOAD_BYTES", build::kMaxDownloadBytes)};
}

}  // namespace webmoat
