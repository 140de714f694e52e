#include "classify/url_database.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "classify/candidates.h"
#include "classify/url_table_builder.h"
#include "core/text.h"

namespace webmoat {

UrlDatabase::UrlDatabase() : table_(std::make_shared<const UrlTable>()) {}

Result UrlDatabase::load_from_text(std::vector<std::string>&& pieces, std::string source) noexcept {
  try {
    std::size_t accepted = 0;
    UrlTable working = UrlTableBuilder::build(std::move(pieces), accepted);
    return load_table(std::move(working), accepted, std::move(source));
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

Result UrlDatabase::take_table_of(UrlDatabase& other) noexcept {
  if (&other == this) return WEBMOAT_OK;
  if (!other.loaded()) return WEBMOAT_ERROR_NOT_INITIALIZED;
  std::shared_ptr<const UrlTable> working;
  std::string source;
  {
    std::lock_guard<SharedMutex> guard(other.lock_);
    working.swap(other.table_);
    source.swap(other.source_);
  }
  {
    std::lock_guard<SharedMutex> guard(lock_);
    table_.swap(working);
    source_.swap(source);
    loaded_.store(true, std::memory_order_release);
  }
  std::lock_guard<SharedMutex> guard(other.lock_);
  other.table_.swap(working);  // the previous table, freed with `other`
  other.source_.swap(source);
  return WEBMOAT_OK;
}

bool UrlDatabase::loaded_from(const std::string& source) const { return table_loaded_from(source) != nullptr; }

bool UrlDatabase::has_source() const {
  std::shared_lock<SharedMutex> guard(lock_);
  return !source_.empty();
}

std::shared_ptr<const UrlTable> UrlDatabase::table_loaded_from(const std::string& source) const {
  if (source.empty()) return nullptr;
  std::shared_lock<SharedMutex> guard(lock_);
  return source_ == source ? table_ : nullptr;
}

Result UrlDatabase::load_table(UrlTable&& table, std::size_t accepted, std::string source) noexcept {
  if (accepted == 0) return WEBMOAT_ERROR_DATA;
  try {
    std::shared_ptr<const UrlTable> working = std::make_shared<const UrlTable>(std::move(table));
    {
      std::lock_guard<SharedMutex> guard(lock_);
      table_.swap(working);
      source_.swap(source);
      loaded_.store(true, std::memory_order_release);
    }
    return WEBMOAT_OK;  // `working` now holds the previous table and frees it here, unlocked
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

bool UrlDatabase::probe(const CandidateKeys::Batch& keys, std::size_t count, std::int32_t& verdict) {
  std::shared_lock<SharedMutex> guard(lock_);
  return probe_held(keys, count, verdict);
}

bool UrlDatabase::probe_held(const CandidateKeys::Batch& keys, std::size_t count, std::int32_t& verdict) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (table_->find(keys[i].text, keys[i].hash, verdict)) return true;
  }
  return false;
}

bool UrlDatabase::pass(std::wstring_view text, std::int32_t& verdict, bool held) {
  CandidateList candidates;
  collect_candidates(text, candidates);
  CandidateKeys keys(text, candidates);
  CandidateKeys::Batch batch;
  for (;;) {
    const std::size_t count = keys.next(batch);
    if (count == 0) return false;
    if (held ? probe_held(batch, count, verdict) : probe(batch, count, verdict)) return true;
  }
}

Result UrlDatabase::lookup(std::wstring_view text, std::int32_t* verdict) noexcept {
  if (verdict == nullptr) return WEBMOAT_ERROR_INVALID_ARGUMENT;
  if (!loaded()) return WEBMOAT_ERROR_NOT_INITIALIZED;
  try {
    // The keys are made unlocked; the lock covers a bounded batch of probes, which an
    // ordinary URL's whole pass fits in.
    std::int32_t found = kVerdictNoEntry;
    pass(text, found, false);
    *verdict = found;
    return WEBMOAT_OK;
  } catch (...) {  // a key conversion or memory: the verdict location is not written
    return WEBMOAT_ERROR_GENERAL;
  }
}

Result UrlDatabase::lookup_both(std::wstring_view first, std::wstring_view second, std::int32_t* verdict) noexcept {
  if (verdict == nullptr) return WEBMOAT_ERROR_INVALID_ARGUMENT;
  if (!loaded()) return WEBMOAT_ERROR_NOT_INITIALIZED;
  if (first.size() > kHeldText || second.size() > kHeldText) return WEBMOAT_ERROR_GENERAL;
  try {
    // Every acquisition and release of the shared lock is an atomic write of a lock
    // word: one hold for both passes halves them for a miss. The keys are made under
    // it, which the length bound keeps to a few microseconds.
    std::shared_lock<SharedMutex> guard(lock_);
    std::int32_t found = kVerdictNoEntry;
    if (!pass(first, found, true)) {
      *verdict = kVerdictNoEntry;  // an error in the second pass leaves 1, as a second lookup would
      pass(second, found, true);
    }
    *verdict = found;
    return WEBMOAT_OK;
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

std::size_t UrlDatabase::entries() const {
  std::shared_lock<SharedMutex> guard(lock_);
  return table_->size();
}

// --- For tests only ---

Result UrlDatabase::load_from_text(std::string_view text) noexcept {
  try {
    UrlTableBuilder::Pieces pieces;
    pieces.emplace_back(text);
    return load_from_text(std::move(pieces));
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

Result UrlDatabase::find_verdict(std::wstring_view candidate, std::int32_t& verdict) {
  const std::string key = to_narrow(candidate);  // converted before locking: same answer, shorter hold
  std::shared_lock<SharedMutex> guard(lock_);
  return table_->find(key, verdict) ? WEBMOAT_OK : WEBMOAT_ERROR_NOT_FOUND;
}

}  // namespace webmoat
