#include "classify/url_table.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "classify/database_text.h"
#include "classify/key_hash.h"

namespace webmoat {
namespace {

constexpr std::uint64_t kMaxText = std::uint64_t{1} << 31;
constexpr std::uint64_t kMaxStaged = std::uint64_t{1} << 30;  // staging offsets have 30 bits
// Staged keys go into one of 16 areas by the top bits of their hash, in chunks large
// enough that the allocator gives each back to the system when it goes: the layout takes
// the keys up in hash order and lets each area go once it has taken that area's keys.
constexpr unsigned kChunkBits = 19;
constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;
constexpr unsigned kAreaBits = 4;
std::size_t area_of(std::uint32_t hash) { return hash >> (32 - kAreaBits); }
constexpr std::uint8_t kLongKey = 255;  // a slot's length byte: the length is in the block
// The model is taken from at most this much of the text's first lines.
constexpr std::size_t kSampleBytes = std::size_t{1} << 20;
// The entries, one block for all (large enough for the allocator to give it back to the
// system whole), are sorted in place into buckets by the top bits of the hash, each
// small enough to sort in the cache.
constexpr unsigned kBucketBits = 8;
// The home groups hold 4 keys in 5 slots on average.
constexpr std::size_t kFillNumerator = 4, kFillDenominator = 5;

// The high bit of exactly the bytes of `x` that are zero (little-endian: byte i at bits 8i).
std::uint64_t zero_bytes(std::uint64_t x) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Four bytes at a time: a byte of `word ^ 0x0A0A0A0A` is zero exactly where `word` has
// a line feed.
std::size_t count_line_feeds(const std::string& piece) {
  constexpr std::uint32_t kFeeds = 0x0A0A0A0Au;
  constexpr std::uint32_t kLow7 = 0x7F7F7F7Fu;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 4 <= piece.size(); i += 4) {
    std::uint32_t word;
    std::memcpy(&word, piece.data() + i, sizeof word);
    const std::uint32_t x = word ^ kFeeds;
    count += (((~(((x & kLow7) + kLow7) | x | kLow7) >> 7) * 0x01010101u) >> 24);
  }
  for (; i < piece.size(); ++i) count += piece[i] == '\n';
  return count;
}

std::uint32_t hash_of(std::uint64_t entry) { return static_cast<std::uint32_t>(entry >> 32); }
std::uint32_t staged_offset(std::uint64_t entry) { return static_cast<std::uint32_t>(entry) >> 2; }
std::uint32_t verdict_code(std::uint64_t entry) { return static_cast<std::uint32_t>(entry) & 3u; }

// Moves each entry into its bucket (by the top kBucketBits of the hash), in place;
// `ends` receives where each bucket ends.
void into_buckets(std::vector<std::uint64_t>& entries, std::vector<std::size_t>& ends) {
  constexpr unsigned kShift = 64 - kBucketBits;
  ends.assign(std::size_t{1} << kBucketBits, 0);
  for (const std::uint64_t entry : entries) ++ends[entry >> kShift];
  std::vector<std::size_t> next(ends.size());
  std::size_t at = 0;
  for (std::size_t b = 0; b < ends.size(); ++b) {
    next[b] = at;
    at += ends[b];
    ends[b] = at;
  }
  for (std::size_t b = 0; b < ends.size(); ++b) {
    while (next[b] < ends[b]) {
      std::uint64_t entry = entries[next[b]];
      for (std::size_t home = entry >> kShift; home != b; home = entry >> kShift) std::swap(entry, entries[next[home]++]);
      entries[next[b]++] = entry;
    }
  }
}

// Sorts one bucket, [first, last): by the next 16 bits of the hash in two stable
// counting passes through `spare`, then by the whole entry within each run of equal
// top 24 bits.
void sort_bucket(std::uint64_t* first, std::uint64_t* last, std::vector<std::uint64_t>& spare) {
  const std::size_t size = static_cast<std::size_t>(last - first);
  spare.resize(size);
  std::uint64_t* from = first;
  std::uint64_t* to = spare.data();
  for (const unsigned shift : {64u - kBucketBits - 16u, 64u - kBucketBits - 8u}) {
    std::size_t starts[257] = {};
    for (std::size_t i = 0; i < size; ++i) ++starts[((from[i] >> shift) & 0xFF) + 1];
    for (std::size_t b = 1; b < 257; ++b) starts[b] += starts[b - 1];
    for (std::size_t i = 0; i < size; ++i) to[starts[(from[i] >> shift) & 0xFF]++] = from[i];
    std::swap(from, to);
  }  // two passes: back in [first, last)
  // Entries of the same top 24 bits are a handful, unless a text was made to collide.
  constexpr unsigned kRun = 64 - kBucketBits - 16;
  for (std::uint64_t* begin = first; begin < last;) {
    std::uint64_t* end = begin + 1;
    while (end < last && *end >> kRun == *begin >> kRun) ++end;
    std::sort(begin, end);
    begin = end;
  }
}

std::uint32_t read_length(const unsigned char* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

}  // namespace

std::size_t UrlTable::build(Pieces&& pieces) {
  std::size_t lines = 1;
  for (const std::string& piece : pieces) lines += count_line_feeds(piece);
  begin(lines);
  std::vector<std::string_view> views(pieces.begin(), pieces.end());
  train(views);
  for (std::string& piece : pieces) {
    add(piece);
    std::string().swap(piece);  // its keys are coded: the text can go
  }
  Pieces().swap(pieces);
  std::size_t accepted = 0;
  finish(accepted);
  return accepted;
}

void UrlTable::begin(std::size_t expected_lines, std::size_t spanning_limit) {
  expected_lines_ = expected_lines;
  spanning_limit_ = spanning_limit;
}

// The model comes from whole lines at the start of the text, up to kSampleBytes.
void UrlTable::train(const std::vector<std::string_view>& pieces) {
  std::vector<std::string_view> sample;
  std::size_t taken = 0, lines = 0;
  for (const std::string_view piece : pieces) {
    if (taken >= kSampleBytes) break;
    const std::string_view part = piece.substr(0, kSampleBytes - taken);
    const std::size_t last_feed = part.rfind('\n');
    if (last_feed == std::string_view::npos) continue;
    sample.push_back(part.substr(0, last_feed));
    lines += static_cast<std::size_t>(std::count(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(last_feed) + 1, '\n'));
    taken += last_feed + 1;
  }
  // The sample's lines stand for the text's: the model is for this many times its keys.
  const double scale = static_cast<double>(std::max(expected_lines_, lines)) / static_cast<double>(std::max<std::size_t>(lines, 1));
  coder_.train(sample, scale);
}

void UrlTable::add(std::string_view piece) {
  views_.push_back(piece);
  text_bytes_ += piece.size();
  if (text_bytes_ >= kMaxText) throw std::bad_alloc();
  if (!coder_.trained()) train({piece});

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
      add_line(std::string_view(position, static_cast<std::size_t>(feed - position)));
    } else {
      spanning_.append(position, feed);
      add_line(spanning_);
      spanning_.clear();
    }
    position = feed + 1;
  }
}

// Codes the line's key into its staging area: the key's hash (4 bytes, little-endian),
// its coded length times four plus its verdict code (a varint), the coded key.
void UrlTable::add_line(std::string_view line) {
  std::string_view key;
  std::int32_t verdict = 0;
  if (!parse_entry(line, key, verdict)) return;
  coded_.clear();
  coder_.encode(key, coded_);
  const std::uint32_t hash = hash_key(key);
  char prefix[4 + 10];
  for (unsigned b = 0; b < 4; ++b) prefix[b] = static_cast<char>(hash >> (8 * b));
  std::size_t prefix_size = 4;
  const std::uint64_t code = static_cast<std::uint64_t>(verdict - 2);  // 2, 3, 4 -> 0, 1, 2
  for (std::uint64_t v = std::uint64_t{coded_.size()} << 2 | code;; v >>= 7) {
    prefix[prefix_size++] = static_cast<char>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
    if (v < 0x80) break;
  }
  if (staging_.empty()) staging_.resize(std::size_t{1} << kAreaBits);
  StagingArea& area = staging_[area_of(hash)];
  if (area.bytes + prefix_size + coded_.size() >= kMaxStaged) throw std::bad_alloc();
  const auto stage = [&area](const char* bytes, std::size_t count) {
    while (count > 0) {
      const std::size_t chunk = static_cast<std::size_t>(area.bytes >> kChunkBits);
      if (chunk == area.chunks.size()) area.chunks.emplace_back(new char[kChunk]);
      const std::size_t at = static_cast<std::size_t>(area.bytes) & (kChunk - 1);
      const std::size_t taken = std::min(count, kChunk - at);
      std::memcpy(area.chunks[chunk].get() + at, bytes, taken);
      bytes += taken;
      count -= taken;
      area.bytes += taken;
    }
  };
  stage(prefix, prefix_size);
  stage(coded_.data(), coded_.size());
  laid_out_bytes_ += coded_.size() + (coded_.size() >= kLongKey ? 4 : 0);
  ++accepted_;
  longest_key_ = std::max(longest_key_, key.size());
}

// The coded key staged at `offset`: a view into its chunk, or a copy in `scratch` when
// it spans two.
std::uint64_t UrlTable::StagingArea::read_varint(std::uint64_t& at) const {
  std::uint64_t value = 0;
  for (unsigned shift = 0;; shift += 7) {
    const unsigned char b = byte_at(at++);
    value |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return value;
  }
}

unsigned char UrlTable::StagingArea::byte_at(std::uint64_t at) const {
  return static_cast<unsigned char>(chunks[static_cast<std::size_t>(at >> kChunkBits)][at & (kChunk - 1)]);
}

// One entry a staged key, area by area, each area's in the order of the text.
void UrlTable::collect_entries() {
  staged_entries_.reserve(accepted_);
  for (const StagingArea& area : staging_) {
    for (std::uint64_t at = 0; at < area.bytes;) {
      const std::uint64_t record = at;
      std::uint32_t hash = 0;
      for (unsigned b = 0; b < 4; ++b) hash |= std::uint32_t{area.byte_at(at++)} << (8 * b);
      const std::uint64_t v = area.read_varint(at);
      staged_entries_.push_back(std::uint64_t{hash} << 32 | record << 2 | (v & 3u));
      at += v >> 2;
    }
  }
}

std::string_view UrlTable::staged_key(std::uint64_t entry, std::string& scratch) const {
  const StagingArea& area = staging_[area_of(hash_of(entry))];
  const std::vector<std::unique_ptr<char[]>>& chunks = area.chunks;
  std::uint64_t at = staged_offset(entry) + 4;
  const std::size_t length = static_cast<std::size_t>(area.read_varint(at) >> 2);
  const auto byte_at = [&area](std::uint64_t i) { return area.byte_at(i); };
  const std::size_t within = static_cast<std::size_t>(at) & (kChunk - 1);
  if (within + length <= kChunk) return std::string_view(chunks[static_cast<std::size_t>(at >> kChunkBits)].get() + within, length);
  scratch.clear();
  for (std::size_t i = 0; i < length; ++i) scratch.push_back(static_cast<char>(byte_at(at + i)));
  return scratch;
}

bool UrlTable::finish(Pieces&& pieces, std::size_t& accepted) {
  if (pieces.size() != views_.size()) return false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].data() != views_[i].data() || pieces[i].size() != views_[i].size()) return false;
  }
  Pieces().swap(pieces);
  finish(accepted);
  return true;
}

void UrlTable::finish(std::size_t& accepted) {
  if (!spanning_.empty()) add_line(spanning_);
  std::string().swap(spanning_);
  std::vector<std::string_view>().swap(views_);
  collect_entries();
  lay_out(keep_one_entry_per_key());
  std::vector<StagingArea>().swap(staging_);
  std::vector<std::uint64_t>().swap(staged_entries_);
  std::string().swap(coded_);
  accepted = accepted_;
}

// Sorted, the entries of one key lie together (one hash), in text order (staging
// offsets grow with it): the first keeps its place and takes the verdict of the last.
// Returns how many are left, at the front.
std::size_t UrlTable::keep_one_entry_per_key() {
  std::vector<std::uint64_t>& entries = staged_entries_;
  {
    std::vector<std::size_t> ends;
    into_buckets(entries, ends);
    std::vector<std::uint64_t> spare;
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
      sort_bucket(entries.data() + begin, entries.data() + end, spare);
      begin = end;
    }
  }
  std::string scratch_a, scratch_b;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i + 1;
    while (j < entries.size() && hash_of(entries[j]) == hash_of(entries[i])) ++j;
    const std::size_t run = kept;
    for (std::size_t k = i; k < j; ++k) {
      bool same = false;
      if (j - i > 1) {
        const std::string_view key = staged_key(entries[k], scratch_a);
        for (std::size_t m = run; m < kept && !same; ++m) {
          if (staged_key(entries[m], scratch_b) == key) {
            entries[m] = (entries[m] & ~std::uint64_t{3}) | verdict_code(entries[k]);
            laid_out_bytes_ -= key.size() + (key.size() >= kLongKey ? 4 : 0);
            same = true;
          }
        }
      }
      if (!same) entries[kept++] = entries[k];
    }
    i = j;
  }
  entries.resize(kept);
  return kept;
}

// The groups and the block of keys for the `distinct` entries, sorted by hash and so by
// home group. A key goes into its home group or, when that is full, the next one
// with room; so goes every key after it, which keeps each group's keys together.
void UrlTable::lay_out(std::size_t distinct) {
  entries_ = distinct;
  if (distinct == 0) return;
  const std::size_t homes = (distinct * kFillDenominator + kGroupSlots * kFillNumerator - 1) / (kGroupSlots * kFillNumerator);
  const auto home_of = [homes](std::uint64_t entry) {
    return static_cast<std::size_t>((std::uint64_t{hash_of(entry)} * homes) >> 32);
  };
  // How many groups that takes.
  std::size_t current = 0, used = 0;
  const std::vector<std::uint64_t>& entries = staged_entries_;
  for (const std::uint64_t entry : entries) {
    const std::size_t home = home_of(entry);
    if (home > current) current = home, used = 0;
    if (used == kGroupSlots) ++current, used = 0;
    ++used;
  }
  const std::size_t all = std::max(homes, current + 1 + (used == kGroupSlots ? 1 : 0));
  const std::uint64_t bytes = laid_out_bytes_;
  if (bytes >= kMaxText || all > SIZE_MAX / sizeof(Group)) throw std::bad_alloc();

  std::unique_ptr<Group[]> groups(new Group[all]());
  // Not cleared: the block's pages are taken up only as the keys are written, while the
  // staging areas they come from go.
  std::unique_ptr<unsigned char[]> keys(new unsigned char[static_cast<std::size_t>(bytes)]);
  std::size_t at = 0;
  current = 0;
  std::string scratch;
  // The staged keys are read in hash order, which is no order in the staging chunks:
  // fetched ahead, several at once.
  constexpr std::size_t kAhead = 16;
  {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i + kAhead < entries.size()) {
        const std::uint64_t ahead = entries[i + kAhead];
        const std::uint32_t offset = staged_offset(ahead);
        const StagingArea& area = staging_[area_of(hash_of(ahead))];
        if ((offset >> kChunkBits) < area.chunks.size()) {
          __builtin_prefetch(area.chunks[offset >> kChunkBits].get() + (offset & (kChunk - 1)));
        }
      }
      const std::uint64_t entry = entries[i];
      current = std::max(current, home_of(entry));
      while (groups[current].count == kGroupSlots) ++current;
      Group& group = groups[current];
      if (group.count == 0) group.base = static_cast<std::uint32_t>(at);
      const std::size_t slot = group.count++;
      const std::string_view key = staged_key(entry, scratch);
      group.tags[slot] = static_cast<std::uint8_t>(hash_of(entry));
      group.verdicts[slot / 4] |= static_cast<std::uint8_t>(verdict_code(entry) << (2 * (slot % 4)));
      if (key.size() >= kLongKey) {
        group.lengths[slot] = kLongKey;
        for (unsigned b = 0; b < 4; ++b) keys[at++] = static_cast<unsigned char>(key.size() >> (8 * b));
      } else {
        group.lengths[slot] = static_cast<std::uint8_t>(key.size());
      }
      std::memcpy(keys.get() + at, key.data(), key.size());
      at += key.size();
      // The last key of its area: the area can go.
      const bool last_of_area = i + 1 == entries.size() || area_of(hash_of(entries[i + 1])) != area_of(hash_of(entry));
      if (last_of_area) std::vector<std::unique_ptr<char[]>>().swap(staging_[area_of(hash_of(entry))].chunks);
    }
  }
  groups_ = std::move(groups);
  group_count_ = homes;
  all_groups_ = all;
  keys_ = std::move(keys);
  key_bytes_ = static_cast<std::size_t>(bytes);
}

const UrlTable::Group* UrlTable::home(std::uint32_t hash) const {
  return groups_.get() + static_cast<std::size_t>((std::uint64_t{hash} * group_count_) >> 32);
}

const unsigned char* UrlTable::key_of(const Group& group, std::size_t slot) const {
  const unsigned char* at = keys_.get() + group.base;
  for (std::size_t i = 0; i < slot; ++i) {
    at += group.lengths[i] == kLongKey ? 4 + read_length(at) : group.lengths[i];
  }
  return group.lengths[slot] == kLongKey ? at + 4 : at;
}

bool UrlTable::find(std::string_view key, std::int32_t& verdict) const {
  return find(key, hash_key(key), verdict);
}

// The tags are compared eight at a time: a byte of `word ^ wanted` is zero exactly
// where the tag matches, and `zero_bytes` marks exactly those bytes.
bool UrlTable::find(std::string_view key, std::uint32_t hash, std::int32_t& verdict) const {
  if (groups_ == nullptr || key.size() > longest_key_) return false;
  const std::uint64_t wanted = (hash & 0xFFu) * 0x0101010101010101ull;
  for (const Group* group = home(hash);; ++group) {
    const std::size_t count = group->count;
    for (std::size_t word = 0; word * 8 < count; ++word) {
      std::uint64_t tags;
      std::memcpy(&tags, group->tags + 8 * word, sizeof tags);
      std::uint64_t matches = zero_bytes(tags ^ wanted);
      const std::size_t in_use = count - 8 * word;
      if (in_use < 8) matches &= (std::uint64_t{1} << (8 * in_use)) - 1;
      for (; matches != 0; matches &= matches - 1) {
        const std::size_t slot = 8 * word + static_cast<std::size_t>(__builtin_ctzll(matches)) / 8;
        if (coder_.matches(key_of(*group, slot), key)) {
          verdict = static_cast<std::int32_t>((group->verdicts[slot / 4] >> (2 * (slot % 4))) & 3u) + 2;
          return true;
        }
      }
    }
    if (count < kGroupSlots) return false;
  }
}

std::size_t UrlTable::memory_bytes() const {
  return all_groups_ * sizeof(Group) + key_bytes_ + coder_.model_bytes();
}

void UrlTable::swap(UrlTable& other) noexcept {
  std::swap(views_, other.views_);
  std::swap(text_bytes_, other.text_bytes_);
  coder_.swap(other.coder_);
  std::swap(groups_, other.groups_);
  std::swap(group_count_, other.group_count_);
  std::swap(all_groups_, other.all_groups_);
  std::swap(keys_, other.keys_);
  std::swap(key_bytes_, other.key_bytes_);
  std::swap(entries_, other.entries_);
  std::swap(longest_key_, other.longest_key_);
  std::swap(accepted_, other.accepted_);
  std::swap(staging_, other.staging_);
  std::swap(laid_out_bytes_, other.laid_out_bytes_);
  std::swap(staged_entries_, other.staged_entries_);
  std::swap(coded_, other.coded_);
  std::swap(spanning_, other.spanning_);
  std::swap(spanning_limit_, other.spanning_limit_);
  std::swap(expected_lines_, other.expected_lines_);
}

}  // namespace webmoat
