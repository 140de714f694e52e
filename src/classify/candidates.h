// The candidates of one classification pass: the texts a normalised URL text is probed
// as, in probe order. The order decides which entry wins when several fit one URL:
//   1. the host and its parent domains, longest first, never the last label alone;
//   2. for every "/" after the first character, the text before it and through it;
//   3. the whole normalised text.
// Stateless; any thread. The candidates are views into the text they came from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "classify/key_hash.h"
#include "core/text.h"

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

// A candidate as the table is probed with it: its key text, which is the candidate
// converted as to_narrow converts it, and that text's hash_key (key_hash.h).
struct CandidateKey {
  std::string_view text;
  std::uint32_t hash = 0;
};

// The keys of one pass's candidates, in probe order, made in time linear in the text's
// length however many candidates it has. The text is converted once: every candidate
// begins and ends at an end of the text or beside a "." or "/", and the code page maps
// each character on its own, so a candidate's key is the part of the converted text
// that it covers, cut at the first zero byte as to_narrow cuts. The host's tails are
// hashed in one sweep from its end, the prefixes in one sweep from the start.
// One thread; `text` and `candidates` must outlive it.
class CandidateKeys {
 public:
  // `candidates` is what collect_candidates made of `text`. Converts the host: throws
  // std::bad_alloc, and std::system_error when the conversion fails.
  CandidateKeys(std::wstring_view text, const CandidateList& candidates);
  CandidateKeys(const CandidateKeys&) = delete;
  CandidateKeys& operator=(const CandidateKeys&) = delete;

  static constexpr std::size_t kBatch = 16;
  using Batch = std::array<CandidateKey, kBatch>;

  // The keys of the next candidates, up to kBatch of them, valid until the next call;
  // 0 after the last one. Throws as the constructor does.
  std::size_t next(Batch& keys);

  // The bytes hashed so far: each byte of the host once, each of the rest at most once.
  std::size_t hashed_bytes() const { return hashed_bytes_; }

 private:
  struct Tail {
    std::size_t begin;
    std::size_t end;  // the host's end, or the zero byte that cuts the key before it
    std::uint32_t hash;
  };

  void convert_to(std::size_t position);
  char* grow(std::size_t bytes);
  void hash_tails();
  Tail& tail(std::size_t i) { return i < tails_inline_.size() ? tails_inline_[i] : tails_spill_[i - tails_inline_.size()]; }

  std::wstring_view text_;
  const CandidateList& candidates_;
  std::size_t next_ = 0;

  // The key text: the text converted up to converted_ (a character position).
  char inline_[512];
  std::string heap_;  // once the key text outgrows inline_
  char* bytes_ = inline_;
  std::size_t capacity_ = sizeof inline_;
  std::size_t size_ = 0;
  std::size_t converted_ = 0;
  std::size_t first_zero_ = std::string::npos;
  NarrowBuffer run_;  // the conversion of one run of characters outside ASCII

  std::array<Tail, CandidateList::kInline> tails_inline_;
  std::vector<Tail> tails_spill_;
  std::size_t tails_ = 0;
  std::size_t next_tail_ = 0;

  KeyHash prefix_hash_;
  std::size_t prefix_hashed_ = 0;  // bytes of the key text appended to prefix_hash_
  std::size_t hashed_bytes_ = 0;
};

}  // namespace webmoat
