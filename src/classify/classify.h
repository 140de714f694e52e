// Classification of one URL against the URL database: one lookup of the normalised URL
// text (a first-match search over its candidates, candidates.h), then one retry with
// "www." removed or added. Any thread; nothing outlives a call and nothing is cached.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace webmoat {

class UrlDatabase;

// 0 with the verdict written (1 when nothing matched, else 2, 3 or 4);
// 1 when an error stopped it (verdict untouched if in the first pass, 1 if in the retry);
// 8 before the first successful load (verdict untouched); 11 when `verdict` is null.
// Never throws.
Result classify_url(std::wstring_view url, UrlDatabase& database, std::int32_t* verdict) noexcept;

}  // namespace webmoat
