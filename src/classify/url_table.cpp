#include "classify/url_table.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "classify/byte_search.h"
#include "classify/key_hash.h"

namespace webmoat {
namespace {

// The home groups hold 4 keys in 5 slots on average.
constexpr std::size_t kFillNumerator = 4, kFillDenominator = 5;
// An area's block of keys is addressed by 32-bit bases; the table's whole, with the
// staging's offsets, stays below this.
constexpr std::uint64_t kMaxKeyBytes = std::uint64_t{1} << 31;

std::size_t area_of(std::uint32_t hash) { return hash >> 28; }

std::uint32_t read_length(const unsigned char* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

}  // namespace

UrlTable::UrlTable() = default;
UrlTable::~UrlTable() = default;
UrlTable::UrlTable(UrlTable&&) noexcept = default;
UrlTable& UrlTable::operator=(UrlTable&&) noexcept = default;

UrlTable::UrlTable(KeyCoder&& coder, Areas&& areas, std::size_t longest_key)
    : coder_(std::move(coder)), areas_(std::move(areas)), longest_key_(longest_key) {
  for (const AreaTable& table : areas_) entries_ += table.entries;
}

// --- Laying out an area ----------------------------------------------------------------

UrlTable::AreaWriter::AreaWriter(std::size_t keys) {
  table_.homes = static_cast<std::uint32_t>(std::max<std::size_t>(
      1, (keys * kFillDenominator + kGroupSlots * kFillNumerator - 1) / (kGroupSlots * kFillNumerator)));
  table_.entries = keys;
}

// A key goes into its home group or, when that is full, the next one with room; so
// goes every key after it, which keeps each group's keys together.
void UrlTable::AreaWriter::plan(std::uint32_t hash) {
  const std::size_t home = home_group(table_.homes, hash);
  if (home > current_) current_ = home, used_ = 0;
  if (used_ == kGroupSlots) ++current_, used_ = 0;
  ++used_;
}

void UrlTable::AreaWriter::start(std::uint64_t key_bytes) {
  const std::size_t all = std::max<std::size_t>(table_.homes, current_ + 1 + (used_ == kGroupSlots ? 1 : 0));
  if (key_bytes >= kMaxKeyBytes || all > SIZE_MAX / sizeof(Group)) throw std::bad_alloc();
  table_.groups.reset(new Group[all]());
  // Not cleared: the block's pages are taken up only as the keys are written.
  table_.keys.reset(new unsigned char[std::max<std::size_t>(static_cast<std::size_t>(key_bytes), 1)]);
  table_.group_count = all;
  table_.key_bytes = static_cast<std::size_t>(key_bytes);
  current_ = 0;
}

void UrlTable::AreaWriter::put(std::uint32_t hash, unsigned verdict_code, std::string_view coded) {
  current_ = std::max(current_, home_group(table_.homes, hash));
  while (table_.groups[current_].count == kGroupSlots) ++current_;
  Group& group = table_.groups[current_];
  if (group.count == 0) group.base = static_cast<std::uint32_t>(at_);
  const std::size_t slot = group.count++;
  group.tags[slot] = static_cast<std::uint8_t>(hash);
  group.verdicts[slot / 4] |= static_cast<std::uint8_t>(verdict_code << (2 * (slot % 4)));
  unsigned char* const keys = table_.keys.get();
  if (coded.size() >= kLongKey) {
    group.lengths[slot] = kLongKey;
    for (unsigned b = 0; b < 4; ++b) keys[at_++] = static_cast<unsigned char>(coded.size() >> (8 * b));
  } else {
    group.lengths[slot] = static_cast<std::uint8_t>(coded.size());
  }
  std::memcpy(keys + at_, coded.data(), coded.size());
  at_ += coded.size();
}

UrlTable::AreaTable UrlTable::AreaWriter::finish() { return std::move(table_); }

// --- Probes ----------------------------------------------------------------------------

const unsigned char* UrlTable::key_of(const AreaTable& table, const Group& group, std::size_t slot) {
  const unsigned char* at = table.keys.get() + group.base;
  for (std::size_t i = 0; i < slot; ++i) {
    at += group.lengths[i] == kLongKey ? 4 + read_length(at) : group.lengths[i];
  }
  return group.lengths[slot] == kLongKey ? at + 4 : at;
}

bool UrlTable::find(std::string_view key, std::int32_t& verdict) const {
  return find(key, hash_key(key), verdict);
}

// A probe's key, coded once, at the first slot whose tag matches (most probes of a
// miss never need it): the coded form on the stack, or none for a key too long for it,
// which is compared as it is coded.
struct UrlTable::Probe {
  static constexpr std::size_t kInlineKey = 256;
  explicit Probe(std::string_view text) : key(text) {}  // `coded` is written as it is needed
  std::string_view key;
  std::size_t coded_size = 0;  // 0 until the key is coded: a coded key is never empty
  unsigned char coded[KeyCoder::max_coded_size(kInlineKey)];
};

bool UrlTable::find(std::string_view key, std::uint32_t hash, std::int32_t& verdict) const {
  if (key.size() > longest_key_) return false;
  const AreaTable& table = areas_[area_of(hash)];
  if (table.groups == nullptr) return false;
  const Word wanted = (hash & 0xFFu) * (~Word{0} / 0xFF);
  Probe probe(key);
  for (const Group* group = table.groups.get() + home_group(table, hash);; ++group) {
    std::size_t slot = 0;
    if (find_in_group(table, *group, wanted, probe, slot)) {
      verdict = static_cast<std::int32_t>((group->verdicts[slot / 4] >> (2 * (slot % 4))) & 3u) + 2;
      return true;
    }
    if (group->count < kGroupSlots) return false;
  }
}

// The tags are compared a machine word at a time: a byte of `tags ^ wanted` is zero
// exactly where the tag matches, and `zero_byte_marks` marks exactly those bytes.
inline bool UrlTable::find_in_group(const AreaTable& table, const Group& group, Word wanted, Probe& probe,
                                    std::size_t& slot) const {
  constexpr std::size_t kTagsPerWord = sizeof(Word);
  const std::size_t count = group.count;
  for (std::size_t word = 0; word * kTagsPerWord < count; ++word) {
    Word tags;
    std::memcpy(&tags, group.tags + kTagsPerWord * word, sizeof tags);
    Word matches = zero_byte_marks(static_cast<Word>(tags ^ wanted));
    const std::size_t in_use = count - kTagsPerWord * word;
    if (in_use < kTagsPerWord) matches &= (Word{1} << (8 * in_use)) - 1;
    for (; matches != 0; matches &= matches - 1) {
      const unsigned low = sizeof(Word) == 4 ? __builtin_ctz(static_cast<unsigned>(matches))
                                             : __builtin_ctzll(static_cast<unsigned long long>(matches));
      slot = kTagsPerWord * word + low / 8;
      if (holds(table, group, slot, probe)) return true;
    }
  }
  return false;
}

// A slot's key is read only when its coded length is the probe's: most tags that match
// by chance end at the length, in the group's own cache line.
inline bool UrlTable::holds(const AreaTable& table, const Group& group, std::size_t slot, Probe& probe) const {
  const unsigned char* const stored = key_of(table, group, slot);
  if (probe.key.size() > Probe::kInlineKey) return coder_.matches(stored, probe.key);
  // The slot's key is most likely not in the cache: it is fetched while the key is
  // coded, which needs only the model.
  __builtin_prefetch(stored);
  if (probe.coded_size == 0) probe.coded_size = coder_.encode(probe.key, probe.coded);
  const std::size_t length = group.lengths[slot];
  return (length == kLongKey ? read_length(stored - 4) : length) == probe.coded_size &&
         same_bytes(stored, probe.coded, probe.coded_size);
}

std::size_t UrlTable::memory_bytes() const {
  std::size_t bytes = coder_.model_bytes() + sizeof areas_;
  for (const AreaTable& table : areas_) bytes += table.group_count * sizeof(Group) + table.key_bytes;
  return bytes;
}

void UrlTable::swap(UrlTable& other) noexcept {
  coder_.swap(other.coder_);
  std::swap(areas_, other.areas_);
  std::swap(entries_, other.entries_);
  std::swap(longest_key_, other.longest_key_);
}

}  // namespace webmoat
