// The candidates of one classification pass: the texts a normalised URL text is probed
// as, in probe order. The order decides which entry wins when several fit one URL:
//   1. the host and its parent domains, longest first, never the last label alone;
//   2. for every "/" after the first character, the text before it and through it;
//   3. the whole normalised text.
// Stateless; any thread. The candidates are views into the text they came from.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace webmoat {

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

// Appends the host and each tail after a ".", longest first, minus the shortest tail.
void collect_domain_keys(std::wstring_view host, CandidateList& list);
// Appends, for every "/" at position 1 or later, the text before it and through it.
void collect_path_keys(std::wstring_view text, CandidateList& list);
// Appends the whole candidate list of one pass over the normalised `text`.
void collect_candidates(std::wstring_view text, CandidateList& list);

}  // namespace webmoat
