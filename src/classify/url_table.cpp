#include "classify/url_table.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "classify/byte_search.h"
#include "classify/database_text.h"
#include "classify/key_hash.h"

namespace webmoat {
namespace {

constexpr std::uint64_t kMaxText = std::uint64_t{1} << 31;
constexpr std::uint64_t kMaxStaged = std::uint64_t{1} << 30;  // staging offsets have 30 bits
// The C runtime's heap maps a block of about a megabyte or more on its own and gives it
// back to the system when it is freed; a smaller one, freed, stays in the heap and
// resident. Where that size lies depends on the architecture (on a 64-bit heap it is
// twice a 32-bit one's), so the blocks a build of kWholeChunkLines lines or more lets go
// are of 2^kMaxChunkBits bytes. A smaller text's build takes smaller ones, no smaller
// than it is expected to stage in an area (a 16th of its lines, about 16 bytes each):
// it leaves at most a megabyte in the heap, and it takes no megabytes of address space
// that a host short of it may not have.
constexpr unsigned kMaxChunkBits = 20;
constexpr unsigned kMinChunkBits = 12;
constexpr std::size_t kWholeChunkLines = 65536;
// Staged keys go into one of 16 areas by the top bits of their hash, in chunks of that
// size: the layout takes the keys up in hash order and lets each area go once it has
// taken that area's keys. A chunk's pages are taken up only as keys are staged.
unsigned chunk_bits_for(std::size_t lines) {
  if (lines >= kWholeChunkLines) return kMaxChunkBits;
  unsigned bits = kMinChunkBits;
  while ((std::size_t{1} << bits) < lines) ++bits;
  return bits;
}
constexpr unsigned kAreaBits = 4;
constexpr std::size_t kAreas = std::size_t{1} << kAreaBits;
std::size_t area_of(std::uint32_t hash) { return hash >> (32 - kAreaBits); }
// A thread that codes lines gathers each area's in a slice of one buffer of its own (a
// block at least as large as a chunk, of which only the slices' pages are taken up) and
// moves a slice into its area when it is full and when the thread is done with its
// piece. A slice is a page: a block of text fills each several times over, and the
// threads' buffers then take up no more than a page an area while the staging grows.
constexpr std::size_t kSlice = 4 * 1024;
std::size_t worker_buffer_for(unsigned chunk_bits) { return std::max(kAreas * kSlice, std::size_t{1} << chunk_bits); }
// A text given whole is coded in blocks of this size, one task each.
constexpr std::size_t kBuildBlock = std::size_t{1} << 20;
constexpr std::uint8_t kLongKey = 255;  // a slot's length byte: the length is in the block
// The model is taken from at most this much of the text's first lines.
constexpr std::size_t kSampleBytes = std::size_t{1} << 20;
// The entries, one block for all (large enough for the allocator to give it back to the
// system whole), are sorted in place area by area into buckets by the top bits of the
// hash, each small enough to sort in the cache.
constexpr unsigned kBucketBits = 8;
// The home groups hold 4 keys in 5 slots on average.
constexpr std::size_t kFillNumerator = 4, kFillDenominator = 5;

// Four bytes at a time: a byte of `word ^ 0x0A0A0A0A` is zero exactly where `word` has
// a line feed.
std::size_t count_line_feeds(const std::string& piece) {
  constexpr std::uint32_t kFeeds = 0x0A0A0A0Au;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 4 <= piece.size(); i += 4) {
    std::uint32_t word;
    std::memcpy(&word, piece.data() + i, sizeof word);
    count += ((zero_byte_marks(word ^ kFeeds) >> 7) * 0x01010101u) >> 24;
  }
  for (; i < piece.size(); ++i) count += piece[i] == '\n';
  return count;
}

// What a coded key of `length` bytes takes in the block of keys.
std::uint64_t laid_out_size(std::size_t length) { return length + (length >= kLongKey ? 4 : 0); }

std::uint32_t hash_of(std::uint64_t entry) { return static_cast<std::uint32_t>(entry >> 32); }
std::uint32_t staged_offset(std::uint64_t entry) { return static_cast<std::uint32_t>(entry) >> 2; }
std::uint32_t verdict_code(std::uint64_t entry) { return static_cast<std::uint32_t>(entry) & 3u; }

// Moves each entry into its bucket (by the top kBucketBits of the hash), in place;
// `ends` receives where each bucket ends.
void into_buckets(std::uint64_t* entries, std::size_t size, std::vector<std::size_t>& ends) {
  constexpr unsigned kShift = 64 - kBucketBits;
  ends.assign(std::size_t{1} << kBucketBits, 0);
  for (std::size_t i = 0; i < size; ++i) ++ends[entries[i] >> kShift];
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
// counting passes through `spare` (room for as many entries), then by the whole entry
// within each run of equal top 24 bits.
void sort_bucket(std::uint64_t* first, std::uint64_t* last, std::uint64_t* spare) {
  const std::size_t size = static_cast<std::size_t>(last - first);
  std::uint64_t* from = first;
  std::uint64_t* to = spare;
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

// --- Building ----------------------------------------------------------------------

// A staged key: its hash (4 bytes, little-endian), its coded length times four plus its
// verdict code (a varint), the coded key. The areas are shared by the threads that code
// lines; each segment of an area is the keys of one numbered piece of the text moved in
// at once, so that the text's order of any two keys can be told: the order of their
// pieces, then their staging offsets.
struct UrlTable::Building {
  struct Segment {
    std::uint64_t start;  // its first staging offset
    std::uint32_t order;  // of its piece: 2i for the line that ends in block i, 2i + 1 for the block's inner lines
  };
  struct Area {
    std::mutex mutex;  // while building; the finish takes each area on one thread
    std::vector<std::unique_ptr<char[]>> chunks;
    std::uint64_t bytes = 0;
    std::size_t records = 0;
    std::uint64_t laid_out = 0;  // what the staged keys would take in the block of keys
    std::vector<Segment> segments;

    unsigned chunk_bits = kMaxChunkBits;  // set once, before the first key is staged

    std::size_t chunk_size() const { return std::size_t{1} << chunk_bits; }
    unsigned char byte_at(std::uint64_t at) const {
      return static_cast<unsigned char>(chunks[static_cast<std::size_t>(at >> chunk_bits)][at & (chunk_size() - 1)]);
    }
    std::uint64_t read_varint(std::uint64_t& at) const {
      std::uint64_t value = 0;
      for (unsigned shift = 0;; shift += 7) {
        const unsigned char b = byte_at(at++);
        value |= std::uint64_t{b & 0x7Fu} << shift;
        if ((b & 0x80) == 0) return value;
      }
    }
    // Appends `count` bytes; the caller holds `mutex`.
    void stage(const char* bytes, std::size_t count) {
      if (this->bytes + count >= kMaxStaged) throw std::bad_alloc();
      while (count > 0) {
        const std::size_t chunk = static_cast<std::size_t>(this->bytes >> chunk_bits);
        if (chunk == chunks.size()) chunks.emplace_back(new char[chunk_size()]);
        const std::size_t at = static_cast<std::size_t>(this->bytes) & (chunk_size() - 1);
        const std::size_t taken = std::min(count, chunk_size() - at);
        std::memcpy(chunks[chunk].get() + at, bytes, taken);
        bytes += taken;
        count -= taken;
        this->bytes += taken;
      }
    }
    // Where the piece that staged the key at `offset` lies in the text's order.
    std::uint64_t text_order(std::uint32_t offset) const {
      const auto after = std::upper_bound(segments.begin(), segments.end(), offset,
                                          [](std::uint64_t at, const Segment& segment) { return at < segment.start; });
      const std::uint32_t order = after == segments.begin() ? 0 : (after - 1)->order;
      return std::uint64_t{order} << 32 | offset;
    }
  };

  Area areas[kAreas];
  std::size_t worker_buffer = worker_buffer_for(kMaxChunkBits);  // set with the chunks' size
  std::size_t expected_lines = 0;
  std::size_t spanning_limit = SIZE_MAX;
  std::mutex train_mutex;
  std::atomic<bool> trained{false};
  std::mutex workers_mutex;  // guards the members up to `coded`
  std::vector<std::unique_ptr<Worker>> idle;
  std::size_t accepted = 0;  // lines, a key given twice counting twice
  std::size_t longest = 0;
  // Of each block that add_block() took, what join_block() needs: the bytes in front of
  // its first line feed and those behind its last, or all of it when it has none.
  struct Fragments {
    bool taken = false;
    bool whole = false;
    std::string head, tail;
  };
  std::vector<Fragments> fragments;  // by block
  std::unique_ptr<Worker> joiner;  // join_block()'s
  // Only join_block()'s thread: the start of a line that an earlier block began, and
  // the blocks joined.
  std::string spanning;
  std::size_t joined = 0;
  std::vector<std::string_view> views;  // of the pieces added, to check finish()'s
  std::uint64_t text_bytes = 0;
};

struct UrlTable::Worker {
  explicit Worker(std::size_t buffer) : slices(new char[buffer]) {}
  std::unique_ptr<char[]> slices;
  std::size_t used[kAreas] = {};
  std::size_t records[kAreas] = {};
  std::uint64_t laid_out[kAreas] = {};
  std::uint32_t order = 0;
  std::string coded;
  std::size_t accepted = 0;
  std::size_t longest = 0;

  // Moves slice `area` into its area as one segment of the piece in hand.
  void flush(Building& building, std::size_t area, const char* extra = nullptr, std::size_t extra_size = 0) {
    if (records[area] == 0) return;
    Building::Area& into = building.areas[area];
    std::lock_guard<std::mutex> guard(into.mutex);
    if (into.segments.empty() || into.segments.back().order != order) into.segments.push_back({into.bytes, order});
    into.stage(slices.get() + area * kSlice, used[area]);
    into.stage(extra, extra_size);
    into.records += records[area];
    into.laid_out += laid_out[area];
    used[area] = 0;
    records[area] = 0;
    laid_out[area] = 0;
  }
};

UrlTable::UrlTable() = default;
UrlTable::~UrlTable() = default;
UrlTable::UrlTable(UrlTable&&) noexcept = default;
UrlTable& UrlTable::operator=(UrlTable&&) noexcept = default;

std::size_t UrlTable::build(Pieces&& pieces) {
  std::size_t lines = 1;
  for (const std::string& piece : pieces) lines += count_line_feeds(piece);
  begin(lines);
  train_from(std::vector<std::string_view>(pieces.begin(), pieces.end()), lines);
  for (std::string& piece : pieces) {
    add(piece);
    std::string().swap(piece);  // its keys are coded: the text can go
  }
  Pieces().swap(pieces);
  std::size_t accepted = 0;
  finish(accepted);
  return accepted;
}

std::size_t UrlTable::build(const std::vector<std::string_view>& text, const ParallelFor& parallel) {
  std::vector<std::string_view> blocks;
  for (const std::string_view piece : text) {
    for (std::size_t at = 0; at < piece.size(); at += kBuildBlock) blocks.push_back(piece.substr(at, kBuildBlock));
  }
  // The lines of the first block stand for the text's.
  std::uint64_t total = 0;
  for (const std::string_view block : blocks) total += block.size();
  const std::size_t first = blocks.empty() ? 0 : blocks.front().size();
  const std::size_t lines = blocks.empty() ? 1 : static_cast<std::size_t>(std::count(blocks.front().begin(), blocks.front().end(), '\n')) + 1;
  const double expected = static_cast<double>(lines) * static_cast<double>(total) / static_cast<double>(std::max<std::size_t>(first, 1));
  begin(static_cast<std::size_t>(std::min(expected, static_cast<double>(SIZE_MAX / 2))));
  train_from(blocks, 0);
  const auto code = [this, &blocks](std::size_t i) { add_block(blocks[i], i); };
  if (!parallel) {
    for (std::size_t i = 0; i < blocks.size(); ++i) code(i);
  } else if (!parallel(blocks.size(), code)) {
    throw std::bad_alloc();
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) join_block(blocks[i], i);
  std::size_t accepted = 0;
  finish(accepted, parallel);
  return accepted;
}

void UrlTable::begin(std::size_t expected_lines, std::size_t spanning_limit) {
  building_ = std::make_unique<Building>();
  building_->expected_lines = expected_lines;
  building_->spanning_limit = spanning_limit;
}

bool UrlTable::trained() const { return building_ && building_->trained.load(std::memory_order_acquire); }

void UrlTable::train(std::string_view first_block, std::size_t expected_lines) {
  train_from({first_block}, expected_lines);
}

// The model comes from whole lines at the start of the text, up to kSampleBytes.
void UrlTable::train_from(const std::vector<std::string_view>& pieces, std::size_t expected_lines) {
  if (!building_) begin(expected_lines);
  Building& building = *building_;
  std::lock_guard<std::mutex> guard(building.train_mutex);
  if (building.trained.load(std::memory_order_relaxed)) return;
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
  const std::size_t expected = expected_lines != 0 ? expected_lines : building.expected_lines;
  const double scale = static_cast<double>(std::max(expected, lines)) / static_cast<double>(std::max<std::size_t>(lines, 1));
  coder_.train(sample, scale);
  const unsigned chunk_bits = chunk_bits_for(std::max(expected, lines));
  for (Building::Area& area : building.areas) area.chunk_bits = chunk_bits;
  building.worker_buffer = worker_buffer_for(chunk_bits);
  building.trained.store(true, std::memory_order_release);
}

void UrlTable::add(std::string_view piece) {
  if (!building_) begin(0);
  join_block(piece, building_->joined);
}

// On any thread: a worker of its own, for this block.
bool UrlTable::add_block(std::string_view block, std::size_t index) {
  if (!trained()) return false;
  Building& building = *building_;
  std::unique_ptr<Worker> worker;
  {
    std::lock_guard<std::mutex> guard(building.workers_mutex);
    if (!building.idle.empty()) {
      worker = std::move(building.idle.back());
      building.idle.pop_back();
    }
  }
  if (!worker) worker = std::make_unique<Worker>(building.worker_buffer);
  worker->order = static_cast<std::uint32_t>(2 * index + 1);
  Building::Fragments fragments;
  fragments.taken = true;
  const char* const end = block.data() + block.size();
  const char* const first = find_byte(block.data(), end, '\n');
  if (first != end) {
    const char* last = end;
    while (last[-1] != '\n') --last;
    code_lines(*worker, first + 1, last);
    fragments.head.assign(block.data(), first);
    fragments.tail.assign(last, end);
  } else {
    fragments.whole = true;
    fragments.head.assign(block);
  }
  for (std::size_t area = 0; area < kAreas; ++area) worker->flush(building, area);
  std::lock_guard<std::mutex> guard(building.workers_mutex);
  building.accepted += worker->accepted;
  building.longest = std::max(building.longest, worker->longest);
  worker->accepted = 0;
  building.text_bytes += block.size();
  if (building.text_bytes >= kMaxText) throw std::bad_alloc();
  if (building.fragments.size() <= index) building.fragments.resize(index + 1);
  building.fragments[index] = std::move(fragments);
  building.idle.push_back(std::move(worker));
  return true;
}

// Every line in [from, to), which ends with a line feed or is empty.
void UrlTable::code_lines(Worker& worker, const char* from, const char* to) {
  while (from < to) {
    const char* const feed = find_byte(from, to, '\n');
    add_line(worker, std::string_view(from, static_cast<std::size_t>(feed - from)));
    from = feed + 1;
  }
}

void UrlTable::join_block(std::string_view block, std::size_t index) {
  if (!building_) begin(0);
  Building& building = *building_;
  building.views.push_back(block);
  if (!trained()) train(block);
  bool taken = false;
  {
    std::lock_guard<std::mutex> guard(building.workers_mutex);
    taken = index < building.fragments.size() && building.fragments[index].taken;
  }
  if (!taken) add_block(block, index);
  join_block(index);
}

void UrlTable::join_block(std::size_t index) {
  Building& building = *building_;
  Building::Fragments fragments;
  {
    std::lock_guard<std::mutex> guard(building.workers_mutex);
    if (index >= building.fragments.size() || !building.fragments[index].taken) throw std::logic_error("a block not taken");
    fragments = std::move(building.fragments[index]);
    building.fragments[index] = Building::Fragments();
  }
  building.joined = index + 1;
  const auto check = [&building](std::size_t more) {
    if (more > building.spanning_limit - building.spanning.size()) {
      throw std::length_error("a line spanning pieces passes the limit");
    }
  };
  if (fragments.whole) {
    check(fragments.head.size());
    building.spanning.append(fragments.head);  // the line goes on in the next block
    return;
  }
  building.spanning.append(fragments.head);
  if (!building.joiner) building.joiner = std::make_unique<Worker>(building.worker_buffer);
  Worker& worker = *building.joiner;
  worker.order = static_cast<std::uint32_t>(2 * index);
  add_line(worker, building.spanning);
  for (std::size_t area = 0; area < kAreas; ++area) worker.flush(building, area);
  {
    std::lock_guard<std::mutex> guard(building.workers_mutex);
    building.accepted += worker.accepted;
    building.longest = std::max(building.longest, worker.longest);
  }
  worker.accepted = 0;
  building.spanning.clear();
  check(fragments.tail.size());
  building.spanning.swap(fragments.tail);
}

// Codes the line's key into the worker's slice of its area.
void UrlTable::add_line(Worker& worker, std::string_view line) {
  std::string_view key;
  std::int32_t verdict = 0;
  if (!parse_entry(line, key, verdict)) return;
  // The worker's buffer only grows: no byte of it is cleared for a key.
  std::string& buffer = worker.coded;
  if (buffer.size() < KeyCoder::max_coded_size(key.size())) buffer.resize(KeyCoder::max_coded_size(key.size()));
  const std::string_view coded(buffer.data(), coder_.encode(key, reinterpret_cast<unsigned char*>(&buffer[0])));
  const std::uint32_t hash = hash_key(key);
  char prefix[4 + 10];
  for (unsigned b = 0; b < 4; ++b) prefix[b] = static_cast<char>(hash >> (8 * b));
  std::size_t prefix_size = 4;
  const std::uint64_t code = static_cast<std::uint64_t>(verdict - 2);  // 2, 3, 4 -> 0, 1, 2
  for (std::uint64_t v = std::uint64_t{coded.size()} << 2 | code;; v >>= 7) {
    prefix[prefix_size++] = static_cast<char>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
    if (v < 0x80) break;
  }
  const std::size_t area = area_of(hash);
  const std::size_t size = prefix_size + coded.size();
  const std::uint64_t laid_out = laid_out_size(coded.size());
  ++worker.accepted;
  worker.longest = std::max(worker.longest, key.size());
  if (size > kSlice - worker.used[area]) {
    worker.flush(*building_, area);  // the slice goes in first, in the text's order
    if (size > kSlice) {  // a record larger than a slice goes in at once
      const std::string record = std::string(prefix, prefix_size).append(coded);
      worker.records[area] = 1;
      worker.laid_out[area] = laid_out;
      worker.flush(*building_, area, record.data(), record.size());
      return;
    }
  }
  char* const at = worker.slices.get() + area * kSlice + worker.used[area];
  std::memcpy(at, prefix, prefix_size);
  std::memcpy(at + prefix_size, coded.data(), coded.size());
  ++worker.records[area];
  worker.laid_out[area] += laid_out;
  worker.used[area] += size;
}

bool UrlTable::finish(Pieces&& pieces, std::size_t& accepted, const ParallelFor& parallel) {
  const std::size_t added = building_ ? building_->views.size() : 0;
  if (pieces.size() != added) return false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view view = building_->views[i];
    if (pieces[i].data() != view.data() || pieces[i].size() != view.size()) return false;
  }
  Pieces().swap(pieces);
  finish(accepted, parallel);
  return true;
}

namespace {

// The staged key at `offset` of `area`: a view into its chunk, or a copy in `scratch`
// when it spans two.
template <typename Area>
std::string_view staged_key(const Area& area, std::uint64_t entry, std::string& scratch) {
  std::uint64_t at = staged_offset(entry) + 4;
  const std::size_t length = static_cast<std::size_t>(area.read_varint(at) >> 2);
  const std::size_t within = static_cast<std::size_t>(at) & (area.chunk_size() - 1);
  if (within + length <= area.chunk_size()) {
    return std::string_view(area.chunks[static_cast<std::size_t>(at >> area.chunk_bits)].get() + within, length);
  }
  scratch.clear();
  for (std::size_t i = 0; i < length; ++i) scratch.push_back(static_cast<char>(area.byte_at(at + i)));
  return scratch;
}

}  // namespace

void UrlTable::finish(std::size_t& accepted, const ParallelFor& parallel) {
  if (!building_) begin(0);
  Building& building = *building_;
  if (!building.spanning.empty()) {
    if (!building.joiner) building.joiner = std::make_unique<Worker>(building.worker_buffer);
    Worker& worker = *building.joiner;
    worker.order = static_cast<std::uint32_t>(2 * building.joined);
    add_line(worker, building.spanning);
    for (std::size_t area = 0; area < kAreas; ++area) worker.flush(building, area);
    building.accepted += worker.accepted;
    building.longest = std::max(building.longest, worker.longest);
  }
  std::string().swap(building.spanning);
  std::vector<std::string_view>().swap(building.views);
  std::vector<Building::Fragments>().swap(building.fragments);
  building.idle.clear();  // the workers' buffers
  building.joiner.reset();
  // Each area on its own, and so at once on several threads: of those not yet laid out,
  // only their staged keys are held.
  const auto each_area = [this](std::size_t area) { finish_area(area); };
  if (!parallel) {
    for (std::size_t area = 0; area < kAreas; ++area) each_area(area);
  } else if (!parallel(kAreas, each_area)) {
    throw std::bad_alloc();
  }
  std::size_t distinct = 0;
  std::uint64_t bytes = 0;
  for (const AreaTable& table : areas_) {
    distinct += table.entries;
    bytes += table.key_bytes;
  }
  if (bytes >= kMaxText) throw std::bad_alloc();
  entries_ = distinct;
  longest_key_ = building.longest;
  accepted = building.accepted;
  building_.reset();
}

// One area's entries, from its staging in staging order, sorted by hash; one kept per
// key (of the entries of one hash, in the text's order, the first keeps its place and
// takes the verdict of the last); then the kept ones, sorted by hash and so by home
// group, laid out into the area's groups and its block of keys. A key goes into its
// home group or, when that is full, the next one with room; so goes every key after
// it, which keeps each group's keys together. The entries are one block, with room
// behind them for the sort, large enough for the allocator to give it back whole; the
// area's staging goes once its keys are out.
void UrlTable::finish_area(std::size_t area) {
  Building::Area& staging = building_->areas[area];
  AreaTable& table = areas_[area];
  const std::size_t records = staging.records;
  if (records == 0) return;
  const std::size_t min_entries = staging.chunk_size() / sizeof(std::uint64_t);
  const std::size_t room = records + records / 4 + 1024;
  std::unique_ptr<std::uint64_t[]> block(new std::uint64_t[std::max(room, min_entries)]);
  std::uint64_t* const entries = block.get();
  std::size_t count = 0;
  for (std::uint64_t at = 0; at < staging.bytes && count < records;) {
    const std::uint64_t record = at;
    std::uint32_t hash = 0;
    for (unsigned b = 0; b < 4; ++b) hash |= std::uint32_t{staging.byte_at(at++)} << (8 * b);
    const std::uint64_t v = staging.read_varint(at);
    entries[count++] = std::uint64_t{hash} << 32 | record << 2 | (v & 3u);
    at += v >> 2;
  }
  {
    std::vector<std::size_t> ends;
    into_buckets(entries, count, ends);
    std::size_t largest = 0, begin = 0;
    for (const std::size_t end : ends) largest = std::max(largest, end - begin), begin = end;
    std::vector<std::uint64_t> more;  // only for buckets a text was made to fill
    std::uint64_t* spare = entries + count;
    if (largest > std::max(room, min_entries) - count) {
      more.resize(largest);
      spare = more.data();
    }
    begin = 0;
    for (const std::size_t end : ends) {
      sort_bucket(entries + begin, entries + end, spare);
      begin = end;
    }
  }
  std::string scratch_a, scratch_b;
  std::size_t kept = 0;
  std::uint64_t bytes = staging.laid_out;
  for (std::size_t i = 0; i < count;) {
    std::size_t j = i + 1;
    while (j < count && hash_of(entries[j]) == hash_of(entries[i])) ++j;
    if (j - i == 1) {
      entries[kept++] = entries[i++];
      continue;
    }
    // The text's order, which the staging's is only within a piece.
    std::sort(entries + i, entries + j, [&staging](std::uint64_t a, std::uint64_t b) {
      return staging.text_order(staged_offset(a)) < staging.text_order(staged_offset(b));
    });
    const std::size_t run = kept;
    for (std::size_t k = i; k < j; ++k) {
      const std::string_view key = staged_key(staging, entries[k], scratch_a);
      bool same = false;
      for (std::size_t m = run; m < kept && !same; ++m) {
        if (staged_key(staging, entries[m], scratch_b) == key) {
          entries[m] = (entries[m] & ~std::uint64_t{3}) | verdict_code(entries[k]);
          bytes -= laid_out_size(key.size());
          same = true;
        }
      }
      if (!same) entries[kept++] = entries[k];
    }
    i = j;
  }

  // The home groups hold 4 keys in 5 slots on average; how many groups the keys take.
  const std::size_t homes = std::max<std::size_t>(1, (kept * kFillDenominator + kGroupSlots * kFillNumerator - 1) /
                                                         (kGroupSlots * kFillNumerator));
  const auto home_of = [homes](std::uint64_t entry) {
    return static_cast<std::size_t>((std::uint64_t{hash_of(entry) & 0x0FFFFFFFu} * homes) >> 28);
  };
  std::size_t current = 0, used = 0;
  for (std::size_t i = 0; i < kept; ++i) {
    const std::size_t home = home_of(entries[i]);
    if (home > current) current = home, used = 0;
    if (used == kGroupSlots) ++current, used = 0;
    ++used;
  }
  const std::size_t all = std::max(homes, current + 1 + (used == kGroupSlots ? 1 : 0));
  if (bytes >= kMaxText || all > SIZE_MAX / sizeof(Group)) throw std::bad_alloc();
  std::unique_ptr<Group[]> groups(new Group[all]());
  // Not cleared: the block's pages are taken up only as the keys are written.
  std::unique_ptr<unsigned char[]> keys(new unsigned char[std::max<std::size_t>(static_cast<std::size_t>(bytes), 1)]);

  std::size_t at = 0;
  current = 0;
  std::string scratch;
  // The staged keys are read in hash order, which is no order in the staging chunks:
  // fetched ahead, several at once.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < kept; ++i) {
    if (i + kAhead < kept) {
      const std::uint32_t offset = staged_offset(entries[i + kAhead]);
      __builtin_prefetch(staging.chunks[offset >> staging.chunk_bits].get() + (offset & (staging.chunk_size() - 1)));
    }
    const std::uint64_t entry = entries[i];
    current = std::max(current, home_of(entry));
    while (groups[current].count == kGroupSlots) ++current;
    Group& group = groups[current];
    if (group.count == 0) group.base = static_cast<std::uint32_t>(at);
    const std::size_t slot = group.count++;
    const std::string_view key = staged_key(staging, entry, scratch);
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
  }
  std::vector<std::unique_ptr<char[]>>().swap(staging.chunks);
  table.groups = std::move(groups);
  table.keys = std::move(keys);
  table.homes = static_cast<std::uint32_t>(homes);
  table.group_count = all;
  table.key_bytes = static_cast<std::size_t>(bytes);
  table.entries = kept;
}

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

// The tags are compared a machine word at a time: a byte of `word ^ wanted` is zero
// exactly where the tag matches, and `zero_byte_marks` marks exactly those bytes. The
// key is coded once, at the first tag that matches, and a slot's key is read only when
// its coded length is the key's: most tags that match by chance end at the length,
// in the group's own cache line. Keys too long for the coded form on the stack are
// compared as they are coded.
bool UrlTable::find(std::string_view key, std::uint32_t hash, std::int32_t& verdict) const {
  if (key.size() > longest_key_) return false;
  const AreaTable& table = areas_[area_of(hash)];
  if (table.groups == nullptr) return false;
  using Word = std::uintptr_t;  // one register on every target
  constexpr std::size_t kTagsPerWord = sizeof(Word);
  const Word wanted = (hash & 0xFFu) * (~Word{0} / 0xFF);
  constexpr std::size_t kInlineKey = 256;
  unsigned char coded[KeyCoder::max_coded_size(kInlineKey)];
  std::size_t coded_size = 0;  // 0 until the key is coded: a coded key is never empty
  const bool inline_key = key.size() <= kInlineKey;
  for (const Group* group = table.groups.get() + home_group(table, hash);; ++group) {
    const std::size_t count = group->count;
    for (std::size_t word = 0; word * kTagsPerWord < count; ++word) {
      Word tags;
      std::memcpy(&tags, group->tags + kTagsPerWord * word, sizeof tags);
      Word matches = zero_byte_marks(static_cast<Word>(tags ^ wanted));
      const std::size_t in_use = count - kTagsPerWord * word;
      if (in_use < kTagsPerWord) matches &= (Word{1} << (8 * in_use)) - 1;
      for (; matches != 0; matches &= matches - 1) {
        const unsigned low = sizeof(Word) == 4 ? __builtin_ctz(static_cast<unsigned>(matches))
                                               : __builtin_ctzll(static_cast<unsigned long long>(matches));
        const std::size_t slot = kTagsPerWord * word + low / 8;
        bool same;
        if (!inline_key) {
          same = coder_.matches(key_of(table, *group, slot), key);
        } else {
          // The slot's key is most likely not in the cache: it is fetched while the key
          // is coded, which needs only the model.
          const unsigned char* const stored = key_of(table, *group, slot);
          __builtin_prefetch(stored);
          if (coded_size == 0) coded_size = coder_.encode(key, coded);
          const std::size_t length = group->lengths[slot];
          same = (length == kLongKey ? read_length(stored - 4) : length) == coded_size && same_bytes(stored, coded, coded_size);
        }
        if (same) {
          verdict = static_cast<std::int32_t>((group->verdicts[slot / 4] >> (2 * (slot % 4))) & 3u) + 2;
          return true;
        }
      }
    }
    if (count < kGroupSlots) return false;
  }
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
  std::swap(building_, other.building_);
}

}  // namespace webmoat
