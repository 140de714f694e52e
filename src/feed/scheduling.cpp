// When the next update is due: the interval, one quick retry after a failure, and
// "nextUpdate" as local wall-clock time.
#include "feed/scheduling.h"

#include <cwchar>

#include "core/log.h"
#include "feed/feed_settings.h"

namespace webmoat {
namespace {

constexpr std::uint32_t kDefaultIntervalMinutes = 1440;
constexpr std::uint32_t kRetryMinutes = 5;
constexpr long kMinServerHours = 1;
constexpr long kMaxServerHours = 168;
constexpr unsigned long long kUnitsPerMinute = 600000000ULL;  // 100 ns units

std::uint32_t interval_minutes(const DownloadInfo& info, const FeedSettings& settings) {
  const long hours = std::wcstol(info.interval.c_str(), nullptr, 10);
  if (hours >= kMinServerHours && hours <= kMaxServerHours) return static_cast<std::uint32_t>(hours * 60);
  const std::uint32_t stored = settings.stored_interval();
  return stored != 0 ? stored : kDefaultIntervalMinutes;
}

// One quick retry after a failure; a failure while the retry is pending falls back to
// the full interval. Returns the delay to use.
std::uint32_t apply_retry_state(Result result, std::uint32_t minutes, const FeedSettings& settings) {
  if (result == WEBMOAT_OK || settings.retry_pending()) {
    settings.clear_retry_pending();
    return minutes;
  }
  settings.mark_retry_pending();
  return kRetryMinutes;
}

}  // namespace

SYSTEMTIME system_local_time() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return now;
}

std::int64_t utc_seconds_of_local(const SYSTEMTIME& local) {
  constexpr std::int64_t kUnitsPerSecond = 10000000;
  constexpr std::int64_t kUnitsTo1970 = 116444736000000000;  // from 1601-01-01
  SYSTEMTIME utc{};
  FILETIME file_time{};
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &file_time)) return 0;
  ULARGE_INTEGER units;
  units.LowPart = file_time.dwLowDateTime;
  units.HighPart = file_time.dwHighDateTime;
  const auto since_1601 = static_cast<std::int64_t>(units.QuadPart);
  return since_1601 > kUnitsTo1970 ? (since_1601 - kUnitsTo1970) / kUnitsPerSecond : 0;
}

SYSTEMTIME add_minutes(const SYSTEMTIME& time, std::uint32_t minutes) {
  FILETIME file_time{};
  SystemTimeToFileTime(&time, &file_time);  // the wall-clock reading as it stands
  ULARGE_INTEGER units;
  units.LowPart = file_time.dwLowDateTime;
  units.HighPart = file_time.dwHighDateTime;
  units.QuadPart += static_cast<unsigned long long>(minutes) * kUnitsPerMinute;
  file_time.dwLowDateTime = units.LowPart;
  file_time.dwHighDateTime = units.HighPart;
  SYSTEMTIME next{};
  FileTimeToSystemTime(&file_time, &next);  // recomputes the day of the week
  return next;
}

Result setup_next_update(const FeedStore& store, const DownloadInfo& info, Result result, LocalClock clock) {
  FeedSettings settings;
  if (store.open_settings(settings, FeedSettings::Access::write) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;

  std::uint32_t minutes = interval_minutes(info, settings);
  settings.write_interval(minutes);
  minutes = apply_retry_state(result, minutes, settings);

  const SYSTEMTIME next = add_minutes(clock(), minutes);
  if (settings.write_next_update(next) != WEBMOAT_OK) {
    log_message(L"---WEBMOAT---FeedUpdater::setup_next_update - failed to schedule next update");
    return WEBMOAT_ERROR_REGISTRY;
  }
  wchar_t line[96];
  std::swprintf(line, 96, L"FeedUpdater::setup_next_update next update scheduled for: %04d-%02d-%02d %02d:%02d",
                next.wYear, next.wMonth, next.wDay, next.wHour, next.wMinute);
  log_message(line);
  return WEBMOAT_OK;
}

}  // namespace webmoat
