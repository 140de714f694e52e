// The lookup table behind the URL database: exact byte-string keys to verdicts.
// The table keeps no text: each distinct key is stored once, coded (key_coder.h), and
// a probe codes its key and compares the coded bytes in full, so every answer is
// exact. Only UrlTableBuilder (url_table_builder.h) makes a table with keys; once
// made, a table only answers probes.
//
// The keys are split into 16 areas by the top 4 bits of their hash; each area has its
// own range of groups and its own block of keys (a group's base is an offset in it).
// The index is groups of 24 slots, one 64-byte cache line each:
//   bytes  0-23  one tag a slot: the low 8 bits of the key's hash
//   bytes 24-47  the coded length of each slot's key; 255: the length is the 4 bytes
//                (little-endian) in front of that key in the block
//   bytes 48-51  where the group's first key starts in the block
//   bytes 52-57  the verdict codes (verdict - 2), two bits a slot, slot i at bit 2i
//   byte  58     the slots in use, which fill from the first
// A key's home group within its area's groups comes from the hash bits below the
// area's; it lies in that group or, when that one is full, in one of the area's groups
// after it, up to the first group not full (an area's last group never is). A group's
// keys follow one another in the block, in slot order. AreaWriter lays an area out.
// Portable (no platform header). Immutable: any number of threads may probe a table
// at once, while nothing moves or swaps it (UrlDatabase guards that).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "classify/key_coder.h"

namespace webmoat {

class UrlTable {
 public:
  UrlTable();  // with no keys: every probe is absent
  ~UrlTable();
  UrlTable(UrlTable&&) noexcept;
  UrlTable& operator=(UrlTable&&) noexcept;
  UrlTable(const UrlTable&) = delete;
  UrlTable& operator=(const UrlTable&) = delete;

  // True and the verdict when the key is present.
  bool find(std::string_view key, std::int32_t& verdict) const;
  // The same with the key's hash given, as hash_key (key_hash.h) makes it. A key longer
  // than every stored key is answered without reading a slot.
  bool find(std::string_view key, std::uint32_t hash, std::int32_t& verdict) const;

  std::size_t size() const { return entries_; }
  // Bytes the table holds (index, keys and model): for measurement.
  std::size_t memory_bytes() const;
  void swap(UrlTable& other) noexcept;

 private:
  friend class UrlTableBuilder;

  static constexpr std::size_t kGroupSlots = 24;
  static constexpr std::uint8_t kLongKey = 255;  // a slot's length byte: the length is in the block
  struct alignas(64) Group {
    std::uint8_t tags[kGroupSlots];
    std::uint8_t lengths[kGroupSlots];
    std::uint32_t base;
    std::uint8_t verdicts[6];
    std::uint8_t count;
    std::uint8_t unused[5];
  };
  static_assert(sizeof(Group) == 64, "a group is one cache line");

  // One area's part of the table: its groups and its block of keys.
  struct AreaTable {
    std::unique_ptr<Group[]> groups;
    std::unique_ptr<unsigned char[]> keys;
    std::uint32_t homes = 0;  // its home groups, at least one when it has keys
    std::size_t group_count = 0;
    std::size_t key_bytes = 0;
    std::size_t entries = 0;
  };
  static constexpr std::size_t kAreaCount = 16;  // by the top 4 bits of the hash
  using Areas = std::array<AreaTable, kAreaCount>;

  // Lays out one area from its distinct keys in ascending order of hash, in two passes
  // over the same keys: plan() each hash, to learn how many groups they take; then
  // start() with the bytes the coded keys take laid out (laid_out_size() each), put()
  // each key in the same order, and take the area with finish().
  class AreaWriter {
   public:
    explicit AreaWriter(std::size_t keys);
    void plan(std::uint32_t hash);
    // Throws std::bad_alloc (also for keys of 2 GB or more).
    void start(std::uint64_t key_bytes);
    void put(std::uint32_t hash, unsigned verdict_code, std::string_view coded);
    AreaTable finish();

   private:
    AreaTable table_;
    std::size_t current_ = 0, used_ = 0, at_ = 0;
  };
  // What a coded key of `length` bytes takes in an area's block of keys.
  static std::uint64_t laid_out_size(std::size_t length) { return length + (length >= kLongKey ? 4 : 0); }

  UrlTable(KeyCoder&& coder, Areas&& areas, std::size_t longest_key);

  using Word = std::uintptr_t;  // a probe compares tags a register at a time, on every target
  struct Probe;
  bool find_in_group(const AreaTable& table, const Group& group, Word wanted, Probe& probe, std::size_t& slot) const;
  bool holds(const AreaTable& table, const Group& group, std::size_t slot, Probe& probe) const;
  static const unsigned char* key_of(const AreaTable& table, const Group& group, std::size_t slot);
  // The home group of a key with `hash` in its area's table.
  static std::size_t home_group(const AreaTable& table, std::uint32_t hash) {
    return home_group(table.homes, hash);
  }
  static std::size_t home_group(std::size_t homes, std::uint32_t hash) {
    return static_cast<std::size_t>((std::uint64_t{hash & 0x0FFFFFFFu} * homes) >> 28);
  }

  KeyCoder coder_;
  Areas areas_;
  std::size_t entries_ = 0;
  std::size_t longest_key_ = 0;
};

}  // namespace webmoat
