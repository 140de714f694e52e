// The lookup table behind the URL database: exact byte-string keys to verdicts.
// The table keeps the database text it was built from, in the pieces the text came in,
// and indexes each key where it lies in that text. A key ends at the TAB that follows
// it in the text, so a load copies no key and a probe allocates nothing. The few lines
// that span two pieces have their keys copied once into a block of the table's own; a
// text that is mostly not keys (skipped lines, a key repeated many times) has its keys
// compacted into that block and the text released, so the table never holds much more
// than its keys.
//
// The index is open addressing over groups of 12 slots, one 64-byte cache line each:
//   bytes  0-11  one tag a slot: 0 for a free slot, else 0x80 | the low 7 bits of the hash
//   bytes 12-15  the verdict codes (verdict - 2), two bits a slot, slot i at bits 2i
//   bytes 16-63  one 4-byte key offset a slot
// A key's home group comes from the high bits of its hash; a probe reads the home group
// and goes on to the next group only while every slot of the one it read is taken.
// Nothing is ever removed, so that stop is exact. Up to 7 in 8 slots are used.
// A key offset below 2^31 is a position in the text (the pieces joined logically); one
// with the top bit set is a position in the table's own block.
// Portable (no platform header). Not thread-safe: UrlDatabase guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace webmoat {

class UrlTable {
 public:
  // A database text as consecutive pieces, joined logically, never copied whole.
  using Pieces = std::vector<std::string>;

  UrlTable() = default;
  UrlTable(UrlTable&&) noexcept = default;
  UrlTable& operator=(UrlTable&&) noexcept = default;
  UrlTable(const UrlTable&) = delete;
  UrlTable& operator=(const UrlTable&) = delete;

  // Fills an empty table from the text in `pieces`, which it takes over, with the
  // grammar of database_text.h: the last accepted line of a key gives its verdict.
  // Returns the number of accepted lines. Throws std::bad_alloc (also for a text of
  // 2 GB or more); the table is then to be discarded.
  std::size_t build(Pieces&& pieces);

  // The same build while the text arrives: begin() with about as many lines as the text
  // will hold (the table grows past that), add() each piece in order, its bytes staying
  // where they are, then finish() with the pieces themselves, which the table takes
  // over. finish() is false, with the pieces untouched, when they are not the bytes
  // added (other buffers or other lengths): the table is then to be discarded. Each
  // throws std::bad_alloc as build() does; add() throws std::length_error when a line
  // that spans pieces grows past `spanning_limit` bytes, so that a caller building on
  // the side of a decoder copies no unbounded line.
  void begin(std::size_t expected_lines, std::size_t spanning_limit = SIZE_MAX);
  void add(std::string_view piece);
  bool finish(Pieces&& pieces, std::size_t& accepted);

  // True and the verdict when the key is present.
  bool find(std::string_view key, std::int32_t& verdict) const;
  // The same with the key's hash given, as hash_key (key_hash.h) makes it. A key longer
  // than every stored key is answered without reading a slot.
  bool find(std::string_view key, std::uint32_t hash, std::int32_t& verdict) const;

  std::size_t size() const { return entries_; }
  // The text the table was built from, in its pieces; empty when the keys were
  // compacted and the text let go.
  const Pieces& text() const { return text_; }
  void swap(UrlTable& other) noexcept;

 private:
  static constexpr std::size_t kGroupSlots = 12;
  struct Group {
    std::uint8_t tags[kGroupSlots];
    std::uint32_t verdicts;
    std::uint32_t offsets[kGroupSlots];
  };
  static_assert(sizeof(Group) == 64, "a group is one cache line");

  struct Entry {  // a parsed line waiting to be set
    std::uint32_t offset;
    std::string_view key;
    std::uint32_t hash;
    std::int32_t verdict;
  };
  static constexpr std::size_t kBatchSize = 16;
  struct Place {  // a slot
    Group* group;
    std::size_t slot;
    bool taken;
  };

  void reserve(std::size_t max_entries);
  void allocate_groups(std::size_t groups);
  void grow();
  void add_line(std::size_t piece, std::string_view line);
  void flush_batch();
  void extend_page_map();
  void add_spanning_line(const std::string& line);
  void set(std::uint32_t offset, std::string_view key, std::uint32_t hash, std::int32_t verdict);
  Place find_place(std::string_view key, std::uint32_t hash) const;
  Group* home(std::uint32_t hash) const;
  const char* key_at(std::uint32_t offset) const;
  std::uint32_t text_offset(std::size_t piece, const char* at) const;
  void compact_if_sparse(std::size_t text_bytes);

  Pieces text_;                         // from finish() on
  std::vector<std::string_view> views_;  // of the pieces, from add() on
  std::uint64_t text_bytes_ = 0;
  std::vector<std::uint32_t> starts_;      // offset of each piece's first byte
  std::vector<std::uint32_t> page_piece_;  // for each 64 KB page of the text, its first piece
  std::string own_;                        // keys copied out of the text, each followed by a TAB
  std::unique_ptr<unsigned char[]> group_memory_;
  Group* groups_ = nullptr;  // in group_memory_, aligned to 64 bytes
  std::size_t group_count_ = 0;
  std::size_t entries_ = 0;
  std::size_t key_bytes_ = 0;  // of the distinct keys, each with its TAB
  std::size_t longest_key_ = 0;
  std::size_t accepted_ = 0;   // lines, a key given twice counting twice
  std::uint32_t touch_sink_ = 0;
  // While building: parsed lines not yet set, and the start of a line that an earlier
  // piece began.
  Entry batch_[kBatchSize];
  std::size_t batch_count_ = 0;
  std::string spanning_;
  std::size_t spanning_limit_ = SIZE_MAX;
};

}  // namespace webmoat
