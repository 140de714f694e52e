#include "classify/url_table.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "classify/database_text.h"
#include "classify/key_hash.h"
#include "core/memory_guard.h"

namespace webmoat {
namespace {

constexpr char kKeyEnd = '\t';  // every stored key is followed by one
constexpr std::uint32_t kVerdictBits = 3;

// Four bytes at a time: a byte of `word ^ 0x0A0A0A0A` is zero exactly where `word` has
// a line feed, and `zero_bytes` sets the high bit of exactly those bytes.
std::size_t count_line_feeds(const std::string& piece) {
  constexpr std::uint32_t kFeeds = 0x0A0A0A0Au;
  constexpr std::uint32_t kLow7 = 0x7F7F7F7Fu;
  auto zero_bytes = [](std::uint32_t x) { return ~(((x & kLow7) + kLow7) | x | kLow7); };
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

struct UrlTable::Entry {
  std::string_view key;
  std::uint32_t hash;
  std::int32_t verdict;
};

// Lines are parsed and hashed in batches and their slots read all together before any
// is set, so that the processor fetches those random slots from memory in parallel: a
// table of a few million entries is far larger than any cache, and one slot at a time
// would wait for memory at every line.
class UrlTable::Batch {
 public:
  explicit Batch(UrlTable& table) : table_(table) {}
  ~Batch() = default;

  void add(std::string_view line) {
    std::string_view key;
    std::int32_t verdict = 0;
    if (parse_entry(line, key, verdict) != kEntryAccepted) return;
    ++table_.accepted_;
    entries_[count_++] = {key, hash_key(key), verdict};
    if (count_ == kSize) flush();
  }
  void flush() {
    table_.set_all(entries_, count_);
    count_ = 0;
  }

 private:
  static constexpr std::size_t kSize = 16;
  UrlTable& table_;
  Entry entries_[kSize];
  std::size_t count_ = 0;
};

std::size_t UrlTable::build(Pieces&& pieces) {
  text_ = std::move(pieces);  // never changed again: keys point into these pieces
  std::size_t text_bytes = 0;
  std::size_t lines = 1;
  for (const std::string& piece : text_) {
    text_bytes += piece.size();
    lines += count_line_feeds(piece);
  }
  reserve(lines);

  Batch batch(*this);
  std::string spanning;  // the start of a line that an earlier piece began
  for (const std::string& piece : text_) {
    const char* position = piece.data();
    const char* const end = position + piece.size();
    while (position < end) {
      const char* feed = static_cast<const char*>(std::memchr(position, '\n', static_cast<std::size_t>(end - position)));
      if (feed == nullptr) {
        spanning.append(position, end);  // the line goes on in the next piece
        break;
      }
      if (spanning.empty()) {
        batch.add(std::string_view(position, static_cast<std::size_t>(feed - position)));
      } else {
        spanning.append(position, feed);
        batch.flush();  // entries are set in text order: the later line wins
        add_spanning_line(spanning);
        spanning.clear();
      }
      position = feed + 1;
    }
  }
  batch.flush();
  if (!spanning.empty()) add_spanning_line(spanning);
  compact_if_sparse(text_bytes);
  return accepted_;
}

void UrlTable::reserve(std::size_t max_entries) {
  std::size_t slots = 16;
  while (slots / 10 * 7 < max_entries) {  // at most 70% of the slots in use
    if (slots > (SIZE_MAX / sizeof(Slot)) / 4) throw std::bad_alloc();
    slots *= 2;
  }
  slots_.reset(new Slot[slots]());
  mask_ = slots - 1;
  entries_ = 0;
  key_bytes_ = 0;
  longest_key_ = 0;
  accepted_ = 0;
}

// A line that spans pieces exists only in the caller's buffer: its key, with the TAB
// that ends it, gets a block of its own.
void UrlTable::add_spanning_line(const std::string& line) {
  std::string_view key;
  std::int32_t verdict = 0;
  if (parse_entry(line, key, verdict) != kEntryAccepted) return;
  ++accepted_;
  char* copy = new_block(key.size() + 1);
  std::memcpy(copy, key.data(), key.size());
  copy[key.size()] = kKeyEnd;
  const std::string_view stored(copy, key.size());
  set(stored, hash_key(stored), verdict);
}

void UrlTable::set_all(const Entry* entries, std::size_t count) {
  std::uint32_t touched = 0;
  for (std::size_t i = 0; i < count; ++i) touched += slots_[entries[i].hash & mask_].tag;
  touch_sink_ = touched;  // keeps the reads above
  for (std::size_t i = 0; i < count; ++i) set(entries[i].key, entries[i].hash, entries[i].verdict);
}

UrlTable::Slot* UrlTable::find_slot(std::string_view key, std::uint32_t hash) const {
  const std::uint32_t wanted = hash & ~kVerdictBits;
  for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    if (slot.key == nullptr) return &slot;
    if ((slot.tag & ~kVerdictBits) == wanted && same_key(slot.key, key)) return &slot;
  }
}

// `key` lies in the table's own storage, followed by a TAB.
void UrlTable::set(std::string_view key, std::uint32_t hash, std::int32_t verdict) {
  Slot* slot = find_slot(key, hash);
  const std::uint32_t code = static_cast<std::uint32_t>(verdict - 2);  // 2, 3, 4 -> 0, 1, 2
  if (slot->key != nullptr) {
    slot->tag = (slot->tag & ~kVerdictBits) | code;  // the later line wins
    return;
  }
  if (entries_ + 1 > mask_) throw std::bad_alloc();  // reserve() counted every line: never
  slot->tag = (hash & ~kVerdictBits) | code;
  slot->key = key.data();
  ++entries_;
  key_bytes_ += key.size() + 1;
  longest_key_ = std::max(longest_key_, key.size());
}

bool UrlTable::find(std::string_view key, std::int32_t& verdict) const {
  return find(key, hash_key(key), verdict);
}

bool UrlTable::find(std::string_view key, std::uint32_t hash, std::int32_t& verdict) const {
  if (!slots_ || key.size() > longest_key_) return false;
  const Slot* slot = find_slot(key, hash);
  if (slot->key == nullptr) return false;
  verdict = static_cast<std::int32_t>(slot->tag & kVerdictBits) + 2;
  return true;
}

char* UrlTable::new_block(std::size_t bytes) {
  blocks_.emplace_back(new char[bytes]);  // throws std::bad_alloc
  return blocks_.back().get();
}

// Copies the keys into one block and lets the text go when the keys are less than half
// of it. Without the memory for the copy the table simply stays as it is.
void UrlTable::compact_if_sparse(std::size_t text_bytes) {
  if (key_bytes_ * 2 >= text_bytes || entries_ == 0) return;
  std::unique_ptr<char[]> compact;
  std::vector<std::unique_ptr<char[]>> blocks;
  const bool allocated = guard_memory(false, [&] {
    compact.reset(new char[key_bytes_]);
    blocks.reserve(1);
    return true;
  });
  if (!allocated) return;
  char* out = compact.get();
  for (std::size_t i = 0; i <= mask_; ++i) {
    Slot& slot = slots_[i];
    if (slot.key == nullptr) continue;
    const std::size_t length = stored_length(slot.key) + 1;
    std::memcpy(out, slot.key, length);
    slot.key = out;
    out += length;
  }
  blocks.push_back(std::move(compact));
  blocks_.swap(blocks);
  Pieces().swap(text_);
}

void UrlTable::swap(UrlTable& other) noexcept {
  std::swap(text_, other.text_);
  std::swap(blocks_, other.blocks_);
  std::swap(slots_, other.slots_);
  std::swap(mask_, other.mask_);
  std::swap(entries_, other.entries_);
  std::swap(key_bytes_, other.key_bytes_);
  std::swap(longest_key_, other.longest_key_);
  std::swap(accepted_, other.accepted_);
}

}  // namespace webmoat
