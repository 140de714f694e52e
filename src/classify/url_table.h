// The lookup table behind the URL database: exact byte-string keys to verdicts.
// Keys live in one arena sized once from the text, indexed by an open-addressing
// table of (hash, offset) slots, so a load makes no allocation per line and a probe
// makes none at all. Not thread-safe: UrlDatabase guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace webmoat {

class UrlTable {
 public:
  UrlTable() = default;
  UrlTable(UrlTable&&) noexcept = default;
  UrlTable& operator=(UrlTable&&) noexcept = default;
  UrlTable(const UrlTable&) = delete;
  UrlTable& operator=(const UrlTable&) = delete;

  // Sizes the arena and index for a text of `text_bytes` bytes and at most
  // `max_entries` entries; throws std::bad_alloc.
  void reserve(std::size_t text_bytes, std::size_t max_entries);
  // Inserts or overwrites; the capacity given to reserve() must hold.
  void set(std::string_view key, std::int32_t verdict);
  // True and the verdict when the key is present.
  bool find(std::string_view key, std::int32_t& verdict) const;

  std::size_t size() const { return entries_; }
  void swap(UrlTable& other) noexcept;

 private:
  struct Slot {
    std::uint32_t hash;
    std::uint32_t offset;  // arena offset + 1; 0 marks a free slot
  };

  Slot* find_slot(std::string_view key, std::uint32_t hash) const;

  std::unique_ptr<char[]> arena_;
  std::size_t arena_size_ = 0;
  std::size_t arena_used_ = 0;
  std::unique_ptr<Slot[]> slots_;
  std::size_t mask_ = 0;  // slot count - 1, a power of two minus one
  std::size_t entries_ = 0;
};

}  // namespace webmoat
