// The lookup table behind the URL database: exact byte-string keys to verdicts.
// The table keeps the database text it was built from, in the pieces the text came in,
// and indexes each key where it lies in that text: an open-addressing array of
// (hash tag, key address) slots. A key ends at the TAB that follows it in the text, so
// a load copies no key and a probe allocates nothing. The few lines that span two
// pieces are copied once into blocks of the table's own; a text that is mostly not keys
// (skipped lines, a key repeated many times) has its keys compacted into one block and
// the text released, so the table never holds much more than its keys.
// Portable (no platform header). Not thread-safe: UrlDatabase guards it.
#pragma once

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
  // Returns the number of accepted lines. Throws std::bad_alloc; the table is then
  // to be discarded.
  std::size_t build(Pieces&& pieces);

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
  struct Slot {
    std::uint32_t tag;  // the key's hash with its two low bits replaced by the verdict's code
    const char* key;    // first byte of the key, which a TAB ends; null marks a free slot
  };

  struct Entry;  // a parsed line waiting to be set
  class Batch;

  void reserve(std::size_t max_entries);
  void add_spanning_line(const std::string& line);
  void set_all(const Entry* entries, std::size_t count);
  void set(std::string_view key, std::uint32_t hash, std::int32_t verdict);
  Slot* find_slot(std::string_view key, std::uint32_t hash) const;
  char* new_block(std::size_t bytes);
  void compact_if_sparse(std::size_t text_bytes);

  Pieces text_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::unique_ptr<Slot[]> slots_;
  std::size_t mask_ = 0;  // slot count - 1, a power of two minus one
  std::size_t entries_ = 0;
  std::size_t key_bytes_ = 0;  // of the distinct keys, each with its TAB
  std::size_t longest_key_ = 0;
  std::size_t accepted_ = 0;   // lines, a key given twice counting twice
  std::uint32_t touch_sink_ = 0;
};

}  // namespace webmoat
