// The lookup table behind the URL database: exact byte-string keys to verdicts.
// The table keeps no text: each distinct key is stored once, coded (key_coder.h), and
// a probe codes its key and compares the coded bytes in full, so every answer is
// exact. The code's model is taken from the first piece of text the table is given.
//
// While the text arrives, each accepted line's key is coded and appended, with its hash
// and verdict, to one of 16 staging areas (by the top bits of its hash); the text itself
// is not held, so the caller may release each piece once add() has returned. finish()
// makes one 8-byte entry (hash, staging offset, verdict) a staged key, sorts the entries
// by hash, keeps one per key (the verdict of the key's last line), and lays the keys out
// group by group in one block, letting each staging area go once its keys are laid out. The index is groups of 24 slots, one
// 64-byte cache line each:
//   bytes  0-23  one tag a slot: the low 8 bits of the key's hash
//   bytes 24-47  the coded length of each slot's key; 255: the length is the 4 bytes
//                (little-endian) in front of that key in the block
//   bytes 48-51  where the group's first key starts in the block
//   bytes 52-57  the verdict codes (verdict - 2), two bits a slot, slot i at bit 2i
//   byte  58     the slots in use, which fill from the first
// A key's home group comes from the high bits of its hash; it lies in that group or,
// when that one is full, in one of the groups after it, up to the first group not full
// (the last group never is). A group's keys follow one another in the block, in slot
// order.
// Portable (no platform header). Not thread-safe: UrlDatabase guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "classify/key_coder.h"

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

  // Fills an empty table from the text in `pieces`, which it takes over and releases
  // piece by piece as their keys are taken up, with the grammar of database_text.h: the
  // last accepted line of a key gives its verdict. Returns the number of accepted lines.
  // Throws std::bad_alloc (also for a text of 2 GB or more, or keys that code to 1 GB or
  // more); the table is then to be discarded.
  std::size_t build(Pieces&& pieces);

  // The same build while the text arrives: begin() with about as many lines as the text
  // will hold, add() each piece in order (the table keeps nothing of a piece but the
  // start of a line it does not end), then finish(). finish() with pieces checks that
  // they are the bytes added and releases them: false, with the pieces untouched, when
  // they are not (other buffers or other lengths), and the table is then to be
  // discarded; finish() without pieces is for a caller that let them go itself. Each
  // throws std::bad_alloc as build() does; add() throws std::length_error when a line
  // that spans pieces grows past `spanning_limit` bytes, so that a caller building on
  // the side of a decoder copies no unbounded line.
  void begin(std::size_t expected_lines, std::size_t spanning_limit = SIZE_MAX);
  void add(std::string_view piece);
  bool finish(Pieces&& pieces, std::size_t& accepted);
  void finish(std::size_t& accepted);

  // True and the verdict when the key is present.
  bool find(std::string_view key, std::int32_t& verdict) const;
  // The same with the key's hash given, as hash_key (key_hash.h) makes it. A key longer
  // than every stored key is answered without reading a slot.
  bool find(std::string_view key, std::uint32_t hash, std::int32_t& verdict) const;

  std::size_t size() const { return entries_; }
  // Bytes the finished table holds (index, keys and model): for measurement.
  std::size_t memory_bytes() const;
  void swap(UrlTable& other) noexcept;

 private:
  static constexpr std::size_t kGroupSlots = 24;
  struct alignas(64) Group {
    std::uint8_t tags[kGroupSlots];
    std::uint8_t lengths[kGroupSlots];
    std::uint32_t base;
    std::uint8_t verdicts[6];
    std::uint8_t count;
    std::uint8_t unused[5];
  };
  static_assert(sizeof(Group) == 64, "a group is one cache line");

  void add_line(std::string_view line);
  void train(const std::vector<std::string_view>& pieces);
  std::string_view staged_key(std::uint64_t entry, std::string& scratch) const;
  void collect_entries();
  std::size_t keep_one_entry_per_key();
  void lay_out(std::size_t distinct);
  const Group* home(std::uint32_t hash) const;
  const unsigned char* key_of(const Group& group, std::size_t slot) const;

  std::vector<std::string_view> views_;  // of the pieces added, to check finish()'s
  std::uint64_t text_bytes_ = 0;
  KeyCoder coder_;
  std::unique_ptr<Group[]> groups_;
  std::size_t group_count_ = 0;    // the home groups; more may follow them
  std::size_t all_groups_ = 0;
  std::unique_ptr<unsigned char[]> keys_;  // the coded keys, group by group
  std::size_t key_bytes_ = 0;
  std::size_t entries_ = 0;
  std::size_t longest_key_ = 0;
  std::size_t accepted_ = 0;  // lines, a key given twice counting twice
  // While building: the staged keys, from finish() on one entry per accepted line, the
  // scratch of the key being coded, and the start of a line that an earlier piece began.
  struct StagingArea {
    std::vector<std::unique_ptr<char[]>> chunks;
    std::uint64_t bytes = 0;
    unsigned char byte_at(std::uint64_t at) const;
    std::uint64_t read_varint(std::uint64_t& at) const;
  };
  std::vector<StagingArea> staging_;  // by the top bits of the keys' hashes
  std::uint64_t laid_out_bytes_ = 0;  // what the kept keys take in the block
  std::vector<std::uint64_t> staged_entries_;  // hash << 32 | staging offset << 2 | verdict code
  std::string coded_;
  std::string spanning_;
  std::size_t spanning_limit_ = SIZE_MAX;
  std::size_t expected_lines_ = 0;  // as begin() was told
};

}  // namespace webmoat
