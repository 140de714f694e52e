#include "classify/url_table.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

namespace webmoat {
namespace {

// Arena record: 4-byte key length, the key bytes, 1 verdict byte. A database line is
// key + TAB + at least one value byte (+ LF), so a record needs at most two bytes more
// than its line.
constexpr std::size_t kRecordOverhead = sizeof(std::uint32_t) + 1;

std::uint32_t hash_key(std::string_view key) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
}

}  // namespace

void UrlTable::reserve(std::size_t text_bytes, std::size_t max_entries) {
  std::size_t slots = 16;
  while (slots / 2 < max_entries) {  // load factor at most 1/2
    if (slots > (SIZE_MAX / sizeof(Slot)) / 4) throw std::bad_alloc();
    slots *= 2;
  }
  const std::size_t extra = max_entries * 2;
  if (text_bytes > SIZE_MAX - extra - kRecordOverhead) throw std::bad_alloc();
  const std::size_t arena = text_bytes + extra + kRecordOverhead;

  slots_.reset(new Slot[slots]());
  mask_ = slots - 1;
  arena_.reset(new char[arena]);
  arena_size_ = arena;
  arena_used_ = 0;
  entries_ = 0;
}

UrlTable::Slot* UrlTable::find_slot(std::string_view key, std::uint32_t hash) const {
  for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
    Slot& slot = slots_[i];
    if (slot.offset == 0) return &slot;
    if (slot.hash != hash) continue;
    const char* record = arena_.get() + slot.offset - 1;
    std::uint32_t length;
    std::memcpy(&length, record, sizeof length);
    if (length == key.size() && std::memcmp(record + sizeof length, key.data(), length) == 0) {
      return &slot;
    }
  }
}

void UrlTable::set(std::string_view key, std::int32_t verdict) {
  const std::uint32_t hash = hash_key(key);
  Slot* slot = find_slot(key, hash);
  if (slot->offset != 0) {
    arena_[slot->offset - 1 + sizeof(std::uint32_t) + key.size()] = static_cast<char>(verdict);
    return;
  }
  const std::size_t need = kRecordOverhead + key.size();
  if (entries_ + 1 > (mask_ + 1) / 2 || need > arena_size_ - arena_used_) throw std::bad_alloc();
  char* record = arena_.get() + arena_used_;
  const std::uint32_t length = static_cast<std::uint32_t>(key.size());
  std::memcpy(record, &length, sizeof length);
  std::memcpy(record + sizeof length, key.data(), key.size());
  record[sizeof length + key.size()] = static_cast<char>(verdict);
  slot->hash = hash;
  slot->offset = static_cast<std::uint32_t>(arena_used_ + 1);
  arena_used_ += need;
  ++entries_;
}

bool UrlTable::find(std::string_view key, std::int32_t& verdict) const {
  if (!slots_) return false;
  const Slot* slot = find_slot(key, hash_key(key));
  if (slot->offset == 0) return false;
  verdict = arena_[slot->offset - 1 + sizeof(std::uint32_t) + key.size()];
  return true;
}

void UrlTable::swap(UrlTable& other) noexcept {
  std::swap(arena_, other.arena_);
  std::swap(arena_size_, other.arena_size_);
  std::swap(arena_used_, other.arena_used_);
  std::swap(slots_, other.slots_);
  std::swap(mask_, other.mask_);
  std::swap(entries_, other.entries_);
}

}  // namespace webmoat
