#include "classify/url_database.h"

#include <string>
#include <utility>

#include "classify/candidates.h"
#include "core/text.h"

namespace webmoat {

UrlDatabase::UrlDatabase() { lock_.open(); }

Result UrlDatabase::load_from_text(std::string_view text) noexcept {
  try {
    UrlTable::Pieces pieces;
    pieces.emplace_back(text);
    return load_from_text(std::move(pieces));
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

Result UrlDatabase::load_from_text(std::vector<std::string>&& pieces) noexcept {
  try {
    UrlTable working;
    const std::size_t accepted = working.build(std::move(pieces));
    return load_table(std::move(working), accepted);
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

Result UrlDatabase::load_table(UrlTable&& table, std::size_t accepted) noexcept {
  UrlTable working(std::move(table));
  if (accepted == 0) return WEBMOAT_ERROR_DATA;
  {
    LockGuard guard(lock_);
    table_.swap(working);
    loaded_.store(true, std::memory_order_release);
  }
  return WEBMOAT_OK;  // `working` now holds the previous table and frees it here, unlocked
}

Result UrlDatabase::find_verdict(std::wstring_view candidate, std::int32_t& verdict) {
  const std::string key = to_narrow(candidate);  // converted before locking: same answer, shorter hold
  LockGuard guard(lock_);
  return table_.find(key, verdict) ? WEBMOAT_OK : WEBMOAT_ERROR_NOT_FOUND;
}

Result UrlDatabase::lookup(std::wstring_view text, std::int32_t* verdict) noexcept {
  if (verdict == nullptr) return WEBMOAT_ERROR_INVALID_ARGUMENT;
  if (!loaded()) return WEBMOAT_ERROR_NOT_INITIALIZED;
  try {
    std::int32_t found = kVerdictNoEntry;
    CandidateList candidates;
    collect_candidates(text, candidates);
    CandidateKeys keys(text, candidates);  // each key is made before its probe takes the lock
    CandidateKey key;
    while (keys.next(key)) {
      LockGuard guard(lock_);
      if (table_.find(key.text, key.hash, found)) break;
    }
    *verdict = found;
    return WEBMOAT_OK;
  } catch (...) {  // a key conversion or memory: the verdict location is not written
    return WEBMOAT_ERROR_GENERAL;
  }
}

}  // namespace webmoat
