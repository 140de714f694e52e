// The lookup table behind the URL database: exact byte-string keys to verdicts.
// The table keeps no text: each distinct key is stored once, coded (key_coder.h), and
// a probe codes its key and compares the coded bytes in full, so every answer is
// exact. The code's model is taken from the first piece of text the table is given.
//
// While the text arrives, each accepted line's key is coded and staged, with its hash
// and verdict, in one of 16 areas by the top bits of its hash. The text itself is not
// held, so the caller may release each piece once it is taken up. The pieces may be
// taken up on several threads at once (a decoder's): each thread codes the lines that
// lie wholly within its piece into a buffer of its own and moves them into the areas a
// buffer at a time, and the lines that span pieces are taken up in order on one
// thread. finish() then works area by area, on several threads when given them: one
// 8-byte entry (hash, staging offset, verdict) a staged key, sorted by hash, one kept
// per key (the verdict of the key's last line in the text), and the keys laid out
// group by group into the area's own range of groups and of one block of keys, the
// area's staging let go once its keys are out. The index is groups of 24 slots, one
// 64-byte cache line each:
//   bytes  0-23  one tag a slot: the low 8 bits of the key's hash
//   bytes 24-47  the coded length of each slot's key; 255: the length is the 4 bytes
//                (little-endian) in front of that key in the block
//   bytes 48-51  where the group's first key starts in the block
//   bytes 52-57  the verdict codes (verdict - 2), two bits a slot, slot i at bit 2i
//   byte  58     the slots in use, which fill from the first
// A key's area comes from the top 4 bits of its hash, its home group within the area's
// groups from the bits below; it lies in that group or, when that one is full, in one
// of the area's groups after it, up to the first group not full (an area's last group
// never is). A group's keys follow one another in the block, in slot order.
// Portable (no platform header). Not thread-safe once built: UrlDatabase guards it;
// while building, only where a member says so.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Runs task(i) for every i below `count`, on the calling thread and any others it
  // has; false when a task failed (threw). The table's builds share out their work
  // through it; without one they run on the calling thread.
  using ParallelFor = std::function<bool(std::size_t count, const std::function<void(std::size_t)>& task)>;

  UrlTable();
  ~UrlTable();
  UrlTable(UrlTable&&) noexcept;
  UrlTable& operator=(UrlTable&&) noexcept;
  UrlTable(const UrlTable&) = delete;
  UrlTable& operator=(const UrlTable&) = delete;

  // Fills an empty table from the text in `pieces`, which it takes over and releases
  // piece by piece as their keys are taken up, with the grammar of database_text.h: the
  // last accepted line of a key gives its verdict. Returns the number of accepted lines.
  // Throws std::bad_alloc (also for a text of 2 GB or more, or keys that code to 1 GB or
  // more); the table is then to be discarded.
  std::size_t build(Pieces&& pieces);
  // The same from views of a text that stays as it is meanwhile, its lines coded on
  // the threads of `parallel` (the pieces are cut into blocks of about a megabyte).
  std::size_t build(const std::vector<std::string_view>& text, const ParallelFor& parallel);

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
  bool finish(Pieces&& pieces, std::size_t& accepted, const ParallelFor& parallel = nullptr);
  void finish(std::size_t& accepted, const ParallelFor& parallel = nullptr);

  // The build from the numbered pieces (blocks) of a text that arrive on several
  // threads, after begin(): train() once with the first block, on any thread (with
  // the number of lines the text is expected to hold, 0 for begin()'s figure; a second
  // call does nothing). Then for each block, on any thread and several at once,
  // add_block() codes the lines that lie wholly within it (between its first and last
  // line feed), or declines (false) while the model is not trained; and for every
  // block in order, on one thread, join_block() takes up the line that ends in it and
  // began before it, and codes its inner lines too when add_block() has not (it must
  // have returned by then). add(piece) is join_block() of the next number. Each throws
  // as add() does; the table is then to be discarded.
  void train(std::string_view first_block, std::size_t expected_lines = 0);
  bool trained() const;  // any thread
  bool add_block(std::string_view block, std::size_t index);
  void join_block(std::string_view block, std::size_t index);
  // The same for a block that add_block() took, without the block: it keeps what
  // joining needs, so that a caller may let each block go once add_block() took it.
  void join_block(std::size_t index);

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

  struct Building;  // the staging, while the table is built (url_table.cpp)
  struct Worker;
  // One area's part of the table: its groups and its block of keys (a group's base is
  // an offset in it).
  struct AreaTable {
    std::unique_ptr<Group[]> groups;
    std::unique_ptr<unsigned char[]> keys;
    std::uint32_t homes = 0;  // its home groups, at least one when it has keys
    std::size_t group_count = 0;
    std::size_t key_bytes = 0;
    std::size_t entries = 0;
  };
  static constexpr std::size_t kAreaCount = 16;  // by the top 4 bits of the hash

  void train_from(const std::vector<std::string_view>& pieces, std::size_t expected_lines);
  void code_lines(Worker& worker, const char* from, const char* to);
  void add_line(Worker& worker, std::string_view line);
  void finish_area(std::size_t area);
  static const unsigned char* key_of(const AreaTable& table, const Group& group, std::size_t slot);
  // The home group of a key with `hash` in its area's table.
  static std::size_t home_group(const AreaTable& table, std::uint32_t hash) {
    return static_cast<std::size_t>((std::uint64_t{hash & 0x0FFFFFFFu} * table.homes) >> 28);
  }

  KeyCoder coder_;
  std::array<AreaTable, kAreaCount> areas_;
  std::size_t entries_ = 0;
  std::size_t longest_key_ = 0;
  std::unique_ptr<Building> building_;  // from begin() to the end of finish()
};

}  // namespace webmoat
