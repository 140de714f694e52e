// Classification of one URL against the URL database: a first-match search over an
// ordered list of candidate texts, then one retry with "www." removed or added.
// The order decides which entry wins when several fit one URL:
//   1. the host and its parent domains, longest first, never the last label alone;
//   2. for every "/" after the first character, the text before it and through it;
//   3. the whole normalised text.
// Any thread; nothing outlives a call and nothing is cached.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace webmoat {

class UrlDatabase;

// The verdict when no key matched; the database itself stores only 2, 3 and 4.
inline constexpr std::int32_t kVerdictNoEntry = 1;

// The candidates of one pass, in probe order, as views into the pass's text. The first
// kInline entries need no allocation, which covers ordinary URLs.
class CandidateList {
 public:
  static constexpr std::size_t kInline = 32;

  void push_back(std::wstring_view text) {
    if (size_ < kInline) {
      inline_[size_] = text;
    } else {
      spill_.push_back(text);  // throws std::bad_alloc
    }
    ++size_;
  }
  void pop_back() {
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }
  std::size_t size() const { return size_; }
  std::wstring_view operator[](std::size_t i) const { return i < kInline ? inline_[i] : spill_[i - kInline]; }

 private:
  std::array<std::wstring_view, kInline> inline_;
  std::vector<std::wstring_view> spill_;
  std::size_t size_ = 0;
};

// 0 with the verdict written (1 when nothing matched, else 2, 3 or 4);
// 1 when an error stopped it (verdict untouched if in the first pass, 1 if in the retry);
// 8 before the first successful load (verdict untouched); 11 when `verdict` is null.
// Never throws.
Result classify_url(std::wstring_view url, UrlDatabase& database, std::int32_t* verdict) noexcept;

// Appends the host and each tail after a ".", longest first, minus the shortest tail.
void collect_domain_keys(std::wstring_view host, CandidateList& list);
// Appends, for every "/" at position 1 or later, the text before it and through it.
void collect_path_keys(std::wstring_view text, CandidateList& list);
// Appends the whole candidate list of one pass over the normalised `text`.
void collect_candidates(std::wstring_view text, CandidateList& list);

}  // namespace webmoat
