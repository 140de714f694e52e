#include "classify/url_database.h"

#include <string>
#include <utility>

#include "classify/candidates.h"
#include "core/text.h"

namespace webmoat {
namespace {

// One probe, as find_verdict makes it, but converting into the pass's reusable buffer:
// the key text is made before the lock is taken, and the lock covers the lookup only.
bool probe(const UrlTable& table, Lockable& lock, std::wstring_view candidate, NarrowBuffer& key,
           std::int32_t& verdict) {
  const std::string_view key_text = to_narrow(candidate, key);
  LockGuard guard(lock);
  return table.find(key_text, verdict);
}

// Every candidate of a pass is a part of the pass's text. Characters 0x01 to 0x7F are the
// same bytes, one for one, in every ANSI code page, so for a text of only those the key
// text of each candidate is the same part of the text converted once.
bool convert_ascii(std::wstring_view text, NarrowBuffer& buffer, std::string_view& narrow) {
  buffer.reserve(text.size());
  char* out = buffer.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == 0 || text[i] >= 0x80) return false;
    out[i] = static_cast<char>(text[i]);
  }
  narrow = std::string_view(out, text.size());
  return true;
}

}  // namespace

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
    if (working.build(std::move(pieces)) == 0) return WEBMOAT_ERROR_DATA;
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

Result UrlDatabase::lookup(std::wstring_view text, std::int32_t* verdict) noexcept {
  if (verdict == nullptr) return WEBMOAT_ERROR_INVALID_ARGUMENT;
  if (!loaded()) return WEBMOAT_ERROR_NOT_INITIALIZED;
  try {
    std::int32_t found = kVerdictNoEntry;
    CandidateList candidates;
    collect_candidates(text, candidates);
    NarrowBuffer key;
    std::string_view narrow;
    if (convert_ascii(text, key, narrow)) {
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::size_t offset = static_cast<std::size_t>(candidates[i].data() - text.data());
        LockGuard guard(lock_);
        if (table_.find(narrow.substr(offset, candidates[i].size()), found)) break;
      }
    } else {
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (probe(table_, lock_, candidates[i], key, found)) break;
      }
    }
    *verdict = found;
    return WEBMOAT_OK;
  } catch (...) {  // a key conversion or memory: the verdict location is not written
    return WEBMOAT_ERROR_GENERAL;
  }
}

}  // namespace webmoat
