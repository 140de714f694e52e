// When the next update is due, one step after every foreground update. The library
// never starts an update by itself; the schedule is only written down for the host.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/result.h"
#include "feed/download_info.h"
#include "feed/feed_store.h"

namespace webmoat {

// `time` plus `minutes`, as plain calendar arithmetic on the wall-clock reading.
SYSTEMTIME add_minutes(const SYSTEMTIME& time, std::uint32_t minutes);

// A wall-clock reading of this machine's time zone (as "lastUpdate" and "nextUpdate"
// hold it) as seconds since 1970-01-01 00:00 UTC; 0 when it names no time.
std::int64_t utc_seconds_of_local(const SYSTEMTIME& local);

// The local time of day; replaceable so that scheduling can be tested at a fixed date.
using LocalClock = SYSTEMTIME (*)();
SYSTEMTIME system_local_time();

// Records "interval", "failures" and "nextUpdate" after an update that ended with
// `result`, from `clock`'s time: 0, or 7 when the settings key cannot be opened or
// "nextUpdate" cannot be written.
Result setup_next_update(const FeedStore& store, const DownloadInfo& info, Result result, LocalClock clock);

}  // namespace webmoat
