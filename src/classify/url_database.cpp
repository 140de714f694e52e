#include "classify/url_database.h"

#include <algorithm>
#include <string>

#include "classify/database_text.h"
#include "core/text.h"

namespace webmoat {

UrlDatabase::UrlDatabase() { lock_.open(); }

Result UrlDatabase::load_from_text(std::string_view text) noexcept {
  try {
    UrlTable working;
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    working.reserve(text.size(), lines);
    const std::size_t accepted =
        for_each_entry(text, [&](std::string_view key, std::int32_t verdict) { working.set(key, verdict); });
    if (accepted == 0) return WEBMOAT_ERROR_DATA;
    {
      LockGuard guard(lock_);
      table_.swap(working);
      loaded_.store(true, std::memory_order_release);
    }
    return WEBMOAT_OK;  // `working` now holds the previous table and frees it here, unlocked
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

Result UrlDatabase::find_verdict(std::wstring_view candidate, std::int32_t& verdict) {
  const std::string key = to_narrow(candidate);  // converted before locking: same answer, shorter hold
  LockGuard guard(lock_);
  return table_.find(key, verdict) ? WEBMOAT_OK : WEBMOAT_ERROR_NOT_FOUND;
}

}  // namespace webmoat
