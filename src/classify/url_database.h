// The in-memory URL database: key texts to verdicts 2, 3 or 4.
// Loads build a new table to one side and exchange it under the lock held exclusively;
// a pass holds the lock shared for a bounded batch of probes at a time, never while it
// converts or hashes, so passes on many threads run side by side; the two passes of a
// classification of a short text share one shared hold instead.
// Any thread may load or probe at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classify/candidates.h"
#include "classify/url_table.h"
#include "core/lock.h"
#include "core/result.h"

namespace webmoat {

// The verdict when no key matched; the database itself stores only 2, 3 and 4.
inline constexpr std::int32_t kVerdictNoEntry = 1;

class UrlDatabase {
 public:
  UrlDatabase();
  UrlDatabase(const UrlDatabase&) = delete;
  UrlDatabase& operator=(const UrlDatabase&) = delete;

  // 0: a new table is in place. 5: no acceptable line, nothing changed.
  // 1: an error (memory) stopped the load, nothing changed. Never throws.
  // The text comes in consecutive pieces (a filter's output, say), which the new table
  // takes over instead of copying; they are released with it, or at once when the load
  // fails. `source` names the bytes the text came from (the feed file's digest, say),
  // kept with the new table; empty when nothing names them.
  Result load_from_text(std::vector<std::string>&& pieces, std::string source = std::string()) noexcept;
  // The same for a table the caller built (UrlTableBuilder) from a text with
  // `accepted` acceptable lines.
  Result load_table(UrlTable&& table, std::size_t accepted, std::string source = std::string()) noexcept;

  // Puts in place the table that `other` holds, with what names its source, and leaves
  // `other` the table that was here: 0, or 8 when `other` holds none. Needs no memory,
  // so that a table built to one side is always put in place. Never throws.
  Result take_table_of(UrlDatabase& other) noexcept;

  // Whether the table in place was built from the bytes that `source` names (never for
  // an empty one). Any thread; takes the lock.
  bool loaded_from(const std::string& source) const;
  // Whether the table in place names the bytes it was built from: only then can
  // loaded_from() be true. Any thread; takes the lock.
  bool has_source() const;
  // That table itself, when so, to probe it without the lock: a load meanwhile puts
  // another table in place and leaves this one to its holders.
  std::shared_ptr<const UrlTable> table_loaded_from(const std::string& source) const;

  // One classification pass over the candidates of an already normalised URL text
  // (candidates.h), first hit wins. 0 with the verdict written (1 when nothing
  // matched); 1 when an error stopped the pass (verdict untouched); 8 before the first
  // successful load and 11 for a null `verdict`, both without probing. Never throws.
  Result lookup(std::wstring_view text, std::int32_t* verdict) noexcept;
  // A classification's two passes under one shared hold of the lock: over `first`, then,
  // when nothing matched there, over `second`. Answers as two lookups in turn would:
  // 0 with the verdict of the first hit (1 when neither pass matched); 1 when an error
  // stopped it (verdict untouched in the first pass, 1 after it); 8 and 11 as lookup.
  // For texts of at most kHeldText characters, so that the hold is short: longer ones
  // answer 1 without probing. Never throws.
  static constexpr std::size_t kHeldText = 256;
  Result lookup_both(std::wstring_view first, std::wstring_view second, std::int32_t* verdict) noexcept;

  // Set together with the first table put in place; never cleared. Read without the lock.
  bool loaded() const { return loaded_.load(std::memory_order_acquire); }
  // The entries of the table in place (distinct keys); 0 before the first load. Any thread.
  std::size_t entries() const;

  // --- For tests only: nothing in the library calls these. ---
  // load_from_text over one copy of `text`, for texts written in a test.
  Result load_from_text(std::string_view text) noexcept;
  // One probe of the table for exactly the key text of `candidate`, without the
  // candidates of a classification: 0 and the stored verdict when present; 12 and
  // `verdict` untouched when absent. A failed key conversion throws (lock released).
  Result find_verdict(std::wstring_view candidate, std::int32_t& verdict);

 private:
  // True and the verdict at the first of `count` keys that is present.
  bool probe(const CandidateKeys::Batch& keys, std::size_t count, std::int32_t& verdict);
  // The same with the lock already held shared by the caller.
  bool probe_held(const CandidateKeys::Batch& keys, std::size_t count, std::int32_t& verdict) const;
  // One pass over `text`, first hit wins: true with the verdict at a hit. With `held`,
  // the caller holds the lock shared; otherwise each batch of probes takes it.
  bool pass(std::wstring_view text, std::int32_t& verdict, bool held);

  std::shared_ptr<const UrlTable> table_;  // never null
  std::string source_;                      // of table_, exchanged with it
  mutable SharedMutex lock_;  // exclusive for table_ and source_ changes, shared to read them
  std::atomic<bool> loaded_{false};
};

}  // namespace webmoat
