#include "classify/url_table.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "classify/database_text.h"
#include "classify/key_hash.h"
#include "core/memory_guard.h"

namespace webmoat {
namespace {

constexpr char kKeyEnd = '\t';  // every stored key is followed by one
constexpr std::uint32_t kOwnBlock = 0x80000000u;  // offset bit: a key in the table's own block
constexpr std::uint64_t kMaxText = kOwnBlock;
constexpr unsigned kPageBits = 16;

// Never 0, which marks a free slot. The low bits: the home group takes the high ones.
std::uint8_t tag_of(std::uint32_t hash) { return static_cast<std::uint8_t>(0x80u | (hash & 0x7Fu)); }

// The high bit of exactly the bytes of `x` that are zero (little-endian: byte i at bits 8i).
std::uint32_t zero_bytes(std::uint32_t x) {
  constexpr std::uint32_t kLow7 = 0x7F7F7F7Fu;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Four bytes at a time: a byte of `word ^ 0x0A0A0A0A` is zero exactly where `word` has
// a line feed.
std::size_t count_line_feeds(const std::string& piece) {
  constexpr std::uint32_t kFeeds = 0x0A0A0A0Au;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 4 <= piece.size(); i += 4) {
    std::uint32_t word;
    std::memcpy(&word, piece.data() + i, sizeof word);
    count += (((zero_bytes(word ^ kFeeds) >> 7) * 0x01010101u) >> 24);
  }
  for (; i < piece.size(); ++i) count += piece[i] == '\n';
  return count;
}

// Whether the stored key (ended by its TAB) equals `key`. Reads no byte past the stored
// key's TAB: a probe key may be longer than the stored one, or hold a TAB itself.
bool same_key(const char* stored, std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (stored[i] == kKeyEnd || stored[i] != key[i]) return false;
  }
  return stored[key.size()] == kKeyEnd;
}

std::size_t stored_length(const char* stored) {
  std::size_t length = 0;
  while (stored[length] != kKeyEnd) ++length;
  return length;
}

}  // namespace

std::size_t UrlTable::build(Pieces&& pieces) {
  std::size_t lines = 1;
  for (const std::string& piece : pieces) lines += count_line_feeds(piece);
  begin(lines);
  for (const std::string& piece : pieces) add(piece);
  std::size_t accepted = 0;
  finish(std::move(pieces), accepted);  // the very pieces added: always true
  return accepted;
}

void UrlTable::begin(std::size_t expected_lines, std::size_t spanning_limit) {
  reserve(expected_lines);
  spanning_limit_ = spanning_limit;
}

void UrlTable::add(std::string_view piece) {
  const std::size_t index = views_.size();
  starts_.push_back(static_cast<std::uint32_t>(text_bytes_));
  views_.push_back(piece);
  text_bytes_ += piece.size();
  if (text_bytes_ >= kMaxText) throw std::bad_alloc();
  extend_page_map();

  const char* position = piece.data();
  const char* const end = position + piece.size();
  while (position < end) {
    const char* feed = static_cast<const char*>(std::memchr(position, '\n', static_cast<std::size_t>(end - position)));
    if (feed == nullptr) {
      if (static_cast<std::size_t>(end - position) > spanning_limit_ - spanning_.size()) {
        throw std::length_error("a line spanning pieces passes the limit");
      }
      spanning_.append(position, end);  // the line goes on in the next piece
      break;
    }
    if (spanning_.empty()) {
      add_line(index, std::string_view(position, static_cast<std::size_t>(feed - position)));
    } else {
      spanning_.append(position, feed);
      flush_batch();  // entries are set in text order: the later line wins
      add_spanning_line(spanning_);
      spanning_.clear();
    }
    position = feed + 1;
  }
}

bool UrlTable::finish(Pieces&& pieces, std::size_t& accepted) {
  if (pieces.size() != views_.size()) return false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].data() != views_[i].data() || pieces[i].size() != views_[i].size()) return false;
  }
  text_ = std::move(pieces);  // moves no string: the views stay valid, and keys lie in these
  flush_batch();
  if (!spanning_.empty()) add_spanning_line(spanning_);
  std::string().swap(spanning_);
  compact_if_sparse(static_cast<std::size_t>(text_bytes_));
  accepted = accepted_;
  return true;
}

// Lines are parsed and hashed in batches and their groups read all together before any
// is set, so that the processor fetches those random groups from memory in parallel: a
// table of a few million entries is far larger than any cache, and one group at a time
// would wait for memory at every line.
void UrlTable::add_line(std::size_t piece, std::string_view line) {
  std::string_view key;
  std::int32_t verdict = 0;
  if (!parse_entry(line, key, verdict)) return;
  ++accepted_;
  batch_[batch_count_++] = {text_offset(piece, key.data()), key, hash_key(key), verdict};
  if (batch_count_ == kBatchSize) flush_batch();
}

void UrlTable::flush_batch() {
  std::uint32_t touched = 0;
  for (std::size_t i = 0; i < batch_count_; ++i) touched += home(batch_[i].hash)->tags[0];
  touch_sink_ = touched;  // keeps the reads above
  for (std::size_t i = 0; i < batch_count_; ++i) {
    set(batch_[i].offset, batch_[i].key, batch_[i].hash, batch_[i].verdict);
  }
  batch_count_ = 0;
}

// Pages are mapped once the text reaches past their first byte; later pieces never
// start before that byte.
void UrlTable::extend_page_map() {
  std::size_t piece = page_piece_.empty() ? 0 : page_piece_.back();
  for (std::uint64_t first = std::uint64_t{page_piece_.size()} << kPageBits; first < text_bytes_;
       first += std::uint64_t{1} << kPageBits) {
    while (piece + 1 < starts_.size() && starts_[piece + 1] <= first) ++piece;
    page_piece_.push_back(static_cast<std::uint32_t>(piece));
  }
}

void UrlTable::reserve(std::size_t max_entries) {
  const std::size_t slots = max_entries + max_entries / 7 + 1;  // at most 7 in 8 in use
  allocate_groups(slots / kGroupSlots + 1);
  entries_ = 0;
  key_bytes_ = 0;
  longest_key_ = 0;
  accepted_ = 0;
}

void UrlTable::allocate_groups(std::size_t groups) {
  if (groups > (SIZE_MAX - 63) / sizeof(Group)) throw std::bad_alloc();
  group_memory_.reset(new unsigned char[groups * sizeof(Group) + 63]());
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(group_memory_.get());
  groups_ = reinterpret_cast<Group*>((address + 63) & ~std::uintptr_t{63});
  group_count_ = groups;
}

// Twice the groups, every key set again under its hash: for a text that holds more
// lines than begin() expected.
void UrlTable::grow() {
  const std::unique_ptr<unsigned char[]> old_memory = std::move(group_memory_);
  const Group* const old_groups = groups_;
  const std::size_t old_count = group_count_;
  allocate_groups(old_count * 2);
  for (std::size_t g = 0; g < old_count; ++g) {
    const Group& old = old_groups[g];
    for (std::size_t slot = 0; slot < kGroupSlots && old.tags[slot] != 0; ++slot) {
      const char* stored = key_at(old.offsets[slot]);
      const std::string_view key(stored, stored_length(stored));
      const Place place = find_place(key, hash_key(key));
      const unsigned shift = static_cast<unsigned>(2 * place.slot);
      place.group->tags[place.slot] = old.tags[slot];
      place.group->offsets[place.slot] = old.offsets[slot];
      place.group->verdicts |= ((old.verdicts >> (2 * slot)) & 3u) << shift;
    }
  }
}

// A line that spans pieces exists only in the caller's buffer: its key, with the TAB
// that ends it, goes into the table's own block.
void UrlTable::add_spanning_line(const std::string& line) {
  std::string_view key;
  std::int32_t verdict = 0;
  if (!parse_entry(line, key, verdict)) return;
  ++accepted_;
  if (own_.size() + key.size() + 1 >= kOwnBlock) throw std::bad_alloc();
  const std::uint32_t offset = kOwnBlock | static_cast<std::uint32_t>(own_.size());
  own_.append(key.data(), key.size());
  own_.push_back(kKeyEnd);
  set(offset, key, hash_key(key), verdict);
}

UrlTable::Group* UrlTable::home(std::uint32_t hash) const {
  return groups_ + static_cast<std::size_t>((std::uint64_t{hash} * group_count_) >> 32);
}

std::uint32_t UrlTable::text_offset(std::size_t piece, const char* at) const {
  return starts_[piece] + static_cast<std::uint32_t>(at - views_[piece].data());
}

const char* UrlTable::key_at(std::uint32_t offset) const {
  if (offset & kOwnBlock) return own_.data() + (offset & ~kOwnBlock);
  std::size_t piece = page_piece_[offset >> kPageBits];
  while (piece + 1 < starts_.size() && starts_[piece + 1] <= offset) ++piece;
  return views_[piece].data() + (offset - starts_[piece]);
}

// Slots of a group fill from the first one on and are never freed: the first free slot
// ends the key's probe. The tags are compared four at a time: a byte of `word ^ wanted`
// is zero exactly where the tag matches, and `zero_bytes` marks exactly those bytes.
UrlTable::Place UrlTable::find_place(std::string_view key, std::uint32_t hash) const {
  const std::uint8_t tag = tag_of(hash);
  const std::uint32_t wanted = tag * 0x01010101u;
  Group* group = home(hash);
  Group* const last = groups_ + group_count_ - 1;
  for (;;) {
    for (std::size_t word = 0; word < kGroupSlots / 4; ++word) {
      std::uint32_t tags;
      std::memcpy(&tags, group->tags + 4 * word, sizeof tags);
      for (std::uint32_t matches = zero_bytes(tags ^ wanted); matches != 0; matches &= matches - 1) {
        const std::size_t slot = 4 * word + static_cast<std::size_t>(__builtin_ctz(matches)) / 8;
        if (same_key(key_at(group->offsets[slot]), key)) return {group, slot, true};
      }
      if (const std::uint32_t free = zero_bytes(tags); free != 0) {
        return {group, 4 * word + static_cast<std::size_t>(__builtin_ctz(free)) / 8, false};
      }
    }
    group = group == last ? groups_ : group + 1;
  }
}

// `key` lies in the table's own storage at `offset`, followed by a TAB.
void UrlTable::set(std::uint32_t offset, std::string_view key, std::uint32_t hash, std::int32_t verdict) {
  const Place place = find_place(key, hash);
  const unsigned shift = static_cast<unsigned>(2 * place.slot);
  const std::uint32_t code = static_cast<std::uint32_t>(verdict - 2);  // 2, 3, 4 -> 0, 1, 2
  place.group->verdicts = (place.group->verdicts & ~(3u << shift)) | (code << shift);  // the later line wins
  if (place.taken) return;
  if ((entries_ + 1) * 8 > group_count_ * kGroupSlots * 7) {
    grow();
    set(offset, key, hash, verdict);
    return;
  }
  place.group->tags[place.slot] = tag_of(hash);
  place.group->offsets[place.slot] = offset;
  ++entries_;
  key_bytes_ += key.size() + 1;
  longest_key_ = std::max(longest_key_, key.size());
}

bool UrlTable::find(std::string_view key, std::int32_t& verdict) const {
  return find(key, hash_key(key), verdict);
}

bool UrlTable::find(std::string_view key, std::uint32_t hash, std::int32_t& verdict) const {
  if (groups_ == nullptr || key.size() > longest_key_) return false;
  const Place place = find_place(key, hash);
  if (!place.taken) return false;
  verdict = static_cast<std::int32_t>((place.group->verdicts >> (2 * place.slot)) & 3u) + 2;
  return true;
}

// Copies the keys into the table's own block and lets the text go when the keys are
// less than half of it. Without the memory for the copy the table simply stays as it is.
void UrlTable::compact_if_sparse(std::size_t text_bytes) {
  if (key_bytes_ * 2 >= text_bytes || entries_ == 0) return;
  std::string compact;
  const bool allocated = guard_memory(false, [&] {
    compact.reserve(key_bytes_);
    return true;
  });
  if (!allocated) return;
  for (std::size_t g = 0; g < group_count_; ++g) {
    Group& group = groups_[g];
    for (std::size_t slot = 0; slot < kGroupSlots && group.tags[slot] != 0; ++slot) {
      const char* key = key_at(group.offsets[slot]);
      const std::uint32_t offset = kOwnBlock | static_cast<std::uint32_t>(compact.size());
      compact.append(key, stored_length(key) + 1);
      group.offsets[slot] = offset;
    }
  }
  own_.swap(compact);
  Pieces().swap(text_);
  std::vector<std::string_view>().swap(views_);
  std::vector<std::uint32_t>().swap(starts_);
  std::vector<std::uint32_t>().swap(page_piece_);
}

void UrlTable::swap(UrlTable& other) noexcept {
  std::swap(text_, other.text_);
  std::swap(views_, other.views_);
  std::swap(text_bytes_, other.text_bytes_);
  std::swap(starts_, other.starts_);
  std::swap(page_piece_, other.page_piece_);
  std::swap(own_, other.own_);
  std::swap(group_memory_, other.group_memory_);
  std::swap(groups_, other.groups_);
  std::swap(group_count_, other.group_count_);
  std::swap(entries_, other.entries_);
  std::swap(key_bytes_, other.key_bytes_);
  std::swap(longest_key_, other.longest_key_);
  std::swap(accepted_, other.accepted_);
}

}  // namespace webmoat
