#include "classify/url_table_builder.h"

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
// The model is taken from at most this much of the text's first lines.
constexpr std::size_t kSampleBytes = std::size_t{1} << 20;
// The entries, one block for all (large enough for the allocator to give it back to the
// system whole), are sorted in place area by area into buckets by the top bits of the
// hash, each small enough to sort in the cache.
constexpr unsigned kBucketBits = 8;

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

// The lines a text is expected to hold, from its first block: the line feeds or, where
// fewer, the TABs (a block of one repeated byte holds no entry), times the blocks and a
// little more, but no more than kMaxExpectedLines: the table grows should the text hold
// more keys, so a hostile stream costs no index of its decoded size.
std::size_t expected_lines(std::string_view first_block, std::size_t blocks) {
  constexpr std::uint64_t kMaxExpectedLines = std::uint64_t{1} << 24;
  const auto feeds = static_cast<std::uint64_t>(std::count(first_block.begin(), first_block.end(), '\n'));
  const auto tabs = static_cast<std::uint64_t>(std::count(first_block.begin(), first_block.end(), '\t'));
  const std::uint64_t lines = (std::min(feeds, tabs) + 1) * blocks;
  return static_cast<std::size_t>(std::min(lines + lines / 32, kMaxExpectedLines));
}

// Sorts the `count` entries by hash, bucket by bucket, with the `spare` entries' room
// behind them for the sort (more only for a bucket that a text was made to fill).
void sort_by_hash(std::uint64_t* entries, std::size_t count, std::size_t spare) {
  std::vector<std::size_t> ends;
  into_buckets(entries, count, ends);
  std::size_t largest = 0, begin = 0;
  for (const std::size_t end : ends) largest = std::max(largest, end - begin), begin = end;
  std::vector<std::uint64_t> more;
  std::uint64_t* room = entries + count;
  if (largest > spare) {
    more.resize(largest);
    room = more.data();
  }
  begin = 0;
  for (const std::size_t end : ends) {
    sort_bucket(entries + begin, entries + end, room);
    begin = end;
  }
}

}  // namespace

// A staged key: its hash (4 bytes, little-endian), its coded length times four plus its
// verdict code (a varint), the coded key. The areas are shared by the threads that code
// lines; each segment of an area is the keys of one numbered piece of the text moved in
// at once, so that the text's order of any two keys can be told: the order of their
// pieces, then their staging offsets.
struct UrlTableBuilder::Area {
  struct Segment {
    std::uint64_t start;  // its first staging offset
    std::uint32_t order;  // of its piece: 2i for the line that ends in block i, 2i + 1 for the block's inner lines
  };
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
  // The staged key of `entry`: a view into its chunk, or a copy in `scratch` when it
  // spans two.
  std::string_view key_of(std::uint64_t entry, std::string& scratch) const {
    std::uint64_t at = staged_offset(entry) + 4;
    const std::size_t length = static_cast<std::size_t>(read_varint(at) >> 2);
    const std::size_t within = static_cast<std::size_t>(at) & (chunk_size() - 1);
    if (within + length <= chunk_size()) {
      return std::string_view(chunks[static_cast<std::size_t>(at >> chunk_bits)].get() + within, length);
    }
    scratch.clear();
    for (std::size_t i = 0; i < length; ++i) scratch.push_back(static_cast<char>(byte_at(at + i)));
    return scratch;
  }
  // The entries (hash, staging offset, verdict code), one a staged key, in staging
  // order: `records` of them.
  std::size_t read_entries(std::uint64_t* entries) const {
    std::size_t count = 0;
    for (std::uint64_t at = 0; at < bytes && count < records;) {
      const std::uint64_t record = at;
      std::uint32_t hash = 0;
      for (unsigned b = 0; b < 4; ++b) hash |= std::uint32_t{byte_at(at++)} << (8 * b);
      const std::uint64_t v = read_varint(at);
      entries[count++] = std::uint64_t{hash} << 32 | record << 2 | (v & 3u);
      at += v >> 2;
    }
    return count;
  }
};

// The staging, from the constructor to finish(), and what joining needs.
struct UrlTableBuilder::Staging {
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

struct UrlTableBuilder::Worker {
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
  void flush(Staging& staging, std::size_t area, const char* extra = nullptr, std::size_t extra_size = 0) {
    if (records[area] == 0) return;
    Area& into = staging.areas[area];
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

UrlTableBuilder::UrlTableBuilder(std::size_t expected_lines, std::size_t spanning_limit)
    : staging_(std::make_unique<Staging>()) {
  static_assert(kAreas == UrlTable::kAreaCount, "the staging's areas are the table's");
  staging_->expected_lines = expected_lines;
  staging_->spanning_limit = spanning_limit;
}

UrlTableBuilder::~UrlTableBuilder() = default;

UrlTable UrlTableBuilder::build(Pieces&& pieces, std::size_t& accepted) {
  std::size_t lines = 1;
  for (const std::string& piece : pieces) lines += count_line_feeds(piece);
  UrlTableBuilder builder(lines);
  builder.train(std::vector<std::string_view>(pieces.begin(), pieces.end()), lines);
  for (std::string& piece : pieces) {
    builder.add(piece);
    std::string().swap(piece);  // its keys are coded: the text can go
  }
  Pieces().swap(pieces);
  return builder.finish(accepted);
}

UrlTable UrlTableBuilder::build(const std::vector<std::string_view>& text, const ParallelFor& parallel,
                                std::size_t& accepted) {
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
  UrlTableBuilder builder(static_cast<std::size_t>(std::min(expected, static_cast<double>(SIZE_MAX / 2))));
  builder.train(blocks, 0);
  const auto code = [&builder, &blocks](std::size_t i) { builder.add_block(blocks[i], i); };
  if (!parallel) {
    for (std::size_t i = 0; i < blocks.size(); ++i) code(i);
  } else if (!parallel(blocks.size(), code)) {
    throw std::bad_alloc();
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) builder.join_block(blocks[i], i);
  return builder.finish(accepted, parallel);
}

// A failure on a decoder's thread is kept, not thrown: only allocation and the
// spanning bound throw here, and either leaves the builder to be discarded.
bool UrlTableBuilder::take(std::string_view block, std::size_t index, std::size_t blocks) noexcept {
  if (failed_.load()) return false;
  try {
    if (index == 0) train({block}, expected_lines(block, blocks));
    return add_block(block, index);
  } catch (...) {
    failed_.store(true);
    return false;
  }
}

void UrlTableBuilder::join(std::string_view block, std::size_t index, std::size_t blocks) noexcept {
  if (failed_.load()) return;
  try {
    if (block.empty()) {
      join_taken(index);  // take() took it up and the caller let it go
    } else {
      if (!trained()) train({block}, expected_lines(block, blocks));
      join_block(block, index);
    }
  } catch (...) {
    failed_.store(true);
  }
}

bool UrlTableBuilder::trained() const { return staging_ && staging_->trained.load(std::memory_order_acquire); }

// The model comes from whole lines at the start of the text, up to kSampleBytes, with
// the number of lines the text is expected to hold (0 for the constructor's figure). A
// second call does nothing.
void UrlTableBuilder::train(const std::vector<std::string_view>& pieces, std::size_t expected_lines) {
  Staging& staging = *staging_;
  std::lock_guard<std::mutex> guard(staging.train_mutex);
  if (staging.trained.load(std::memory_order_relaxed)) return;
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
  const std::size_t expected = expected_lines != 0 ? expected_lines : staging.expected_lines;
  const double scale = static_cast<double>(std::max(expected, lines)) / static_cast<double>(std::max<std::size_t>(lines, 1));
  coder_.train(sample, scale);
  const unsigned chunk_bits = chunk_bits_for(std::max(expected, lines));
  for (Area& area : staging.areas) area.chunk_bits = chunk_bits;
  staging.worker_buffer = worker_buffer_for(chunk_bits);
  staging.trained.store(true, std::memory_order_release);
}

void UrlTableBuilder::add(std::string_view piece) { join_block(piece, staging_->joined); }

// On any thread: codes the lines that lie wholly within the block (between its first
// and last line feed) with a worker of its own, or declines (false) while the model is
// not trained.
bool UrlTableBuilder::add_block(std::string_view block, std::size_t index) {
  if (!trained()) return false;
  Staging& staging = *staging_;
  std::unique_ptr<Worker> worker;
  {
    std::lock_guard<std::mutex> guard(staging.workers_mutex);
    if (!staging.idle.empty()) {
      worker = std::move(staging.idle.back());
      staging.idle.pop_back();
    }
  }
  if (!worker) worker = std::make_unique<Worker>(staging.worker_buffer);
  worker->order = static_cast<std::uint32_t>(2 * index + 1);
  Staging::Fragments fragments;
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
  for (std::size_t area = 0; area < kAreas; ++area) worker->flush(staging, area);
  std::lock_guard<std::mutex> guard(staging.workers_mutex);
  staging.accepted += worker->accepted;
  staging.longest = std::max(staging.longest, worker->longest);
  worker->accepted = 0;
  staging.text_bytes += block.size();
  if (staging.text_bytes >= kMaxText) throw std::bad_alloc();
  if (staging.fragments.size() <= index) staging.fragments.resize(index + 1);
  staging.fragments[index] = std::move(fragments);
  staging.idle.push_back(std::move(worker));
  return true;
}

// Every line in [from, to), which ends with a line feed or is empty.
void UrlTableBuilder::code_lines(Worker& worker, const char* from, const char* to) {
  while (from < to) {
    const char* const feed = find_byte(from, to, '\n');
    add_line(worker, std::string_view(from, static_cast<std::size_t>(feed - from)));
    from = feed + 1;
  }
}

// In order, on one thread: the block's inner lines unless add_block() coded them, then
// the line that ends in it.
void UrlTableBuilder::join_block(std::string_view block, std::size_t index) {
  Staging& staging = *staging_;
  staging.views.push_back(block);
  if (!trained()) train({block}, 0);
  bool taken = false;
  {
    std::lock_guard<std::mutex> guard(staging.workers_mutex);
    taken = index < staging.fragments.size() && staging.fragments[index].taken;
  }
  if (!taken) add_block(block, index);
  join_taken(index);
}

// The same for a block that add_block() took, from what it kept of the block.
void UrlTableBuilder::join_taken(std::size_t index) {
  Staging& staging = *staging_;
  Staging::Fragments fragments;
  {
    std::lock_guard<std::mutex> guard(staging.workers_mutex);
    if (index >= staging.fragments.size() || !staging.fragments[index].taken) throw std::logic_error("a block not taken");
    fragments = std::move(staging.fragments[index]);
    staging.fragments[index] = Staging::Fragments();
  }
  staging.joined = index + 1;
  const auto check = [&staging](std::size_t more) {
    if (more > staging.spanning_limit - staging.spanning.size()) {
      throw std::length_error("a line spanning pieces passes the limit");
    }
  };
  if (fragments.whole) {
    check(fragments.head.size());
    staging.spanning.append(fragments.head);  // the line goes on in the next block
    return;
  }
  staging.spanning.append(fragments.head);
  if (!staging.joiner) staging.joiner = std::make_unique<Worker>(staging.worker_buffer);
  Worker& worker = *staging.joiner;
  worker.order = static_cast<std::uint32_t>(2 * index);
  add_line(worker, staging.spanning);
  for (std::size_t area = 0; area < kAreas; ++area) worker.flush(staging, area);
  {
    std::lock_guard<std::mutex> guard(staging.workers_mutex);
    staging.accepted += worker.accepted;
    staging.longest = std::max(staging.longest, worker.longest);
  }
  worker.accepted = 0;
  staging.spanning.clear();
  check(fragments.tail.size());
  staging.spanning.swap(fragments.tail);
}

// Codes the line's key into the worker's slice of its area.
void UrlTableBuilder::add_line(Worker& worker, std::string_view line) {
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
  const std::uint64_t laid_out = UrlTable::laid_out_size(coded.size());
  ++worker.accepted;
  worker.longest = std::max(worker.longest, key.size());
  if (size > kSlice - worker.used[area]) {
    worker.flush(*staging_, area);  // the slice goes in first, in the text's order
    if (size > kSlice) {  // a record larger than a slice goes in at once
      const std::string record = std::string(prefix, prefix_size).append(coded);
      worker.records[area] = 1;
      worker.laid_out[area] = laid_out;
      worker.flush(*staging_, area, record.data(), record.size());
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

std::optional<UrlTable> UrlTableBuilder::finish(Pieces&& pieces, std::size_t& accepted, const ParallelFor& parallel) {
  const std::size_t added = staging_ ? staging_->views.size() : 0;
  if (pieces.size() != added) return std::nullopt;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view view = staging_->views[i];
    if (pieces[i].data() != view.data() || pieces[i].size() != view.size()) return std::nullopt;
  }
  Pieces().swap(pieces);
  return finish(accepted, parallel);
}

UrlTable UrlTableBuilder::finish(std::size_t& accepted, const ParallelFor& parallel) {
  if (!staging_) throw std::logic_error("the table was finished");
  if (failed_.load()) throw std::bad_alloc();
  Staging& staging = *staging_;
  if (!staging.spanning.empty()) {
    if (!staging.joiner) staging.joiner = std::make_unique<Worker>(staging.worker_buffer);
    Worker& worker = *staging.joiner;
    worker.order = static_cast<std::uint32_t>(2 * staging.joined);
    add_line(worker, staging.spanning);
    for (std::size_t area = 0; area < kAreas; ++area) worker.flush(staging, area);
    staging.accepted += worker.accepted;
    staging.longest = std::max(staging.longest, worker.longest);
  }
  std::string().swap(staging.spanning);
  std::vector<std::string_view>().swap(staging.views);
  std::vector<Staging::Fragments>().swap(staging.fragments);
  staging.idle.clear();  // the workers' buffers
  staging.joiner.reset();
  // Each area on its own, and so at once on several threads: of those not yet laid out,
  // only their staged keys are held.
  const auto each_area = [this](std::size_t area) { finish_area(area); };
  if (!parallel) {
    for (std::size_t area = 0; area < kAreas; ++area) each_area(area);
  } else if (!parallel(kAreas, each_area)) {
    throw std::bad_alloc();
  }
  std::uint64_t bytes = 0;
  for (const UrlTable::AreaTable& table : areas_) bytes += table.key_bytes;
  if (bytes >= kMaxText) throw std::bad_alloc();
  accepted = staging.accepted;
  const std::size_t longest = staging.longest;
  staging_.reset();
  return UrlTable(std::move(coder_), std::move(areas_), longest);
}

// One run [first, last) of entries of the same hash, put in the text's order (which
// the staging's is only within a piece), moved down to `kept` one a key: the first of
// a key keeps its place and takes the verdict of the last. Returns the new `kept`;
// `bytes` loses what each dropped key would have taken.
std::size_t UrlTableBuilder::keep_distinct_of_run(const Area& staging, std::uint64_t* entries, std::size_t first,
                                                   std::size_t last, std::size_t kept, std::uint64_t& bytes) {
  std::sort(entries + first, entries + last, [&staging](std::uint64_t a, std::uint64_t b) {
    return staging.text_order(staged_offset(a)) < staging.text_order(staged_offset(b));
  });
  std::string scratch_a, scratch_b;
  const std::size_t run = kept;
  for (std::size_t k = first; k < last; ++k) {
    const std::string_view key = staging.key_of(entries[k], scratch_a);
    bool same = false;
    for (std::size_t m = run; m < kept && !same; ++m) {
      if (staging.key_of(entries[m], scratch_b) == key) {
        entries[m] = (entries[m] & ~std::uint64_t{3}) | verdict_code(entries[k]);
        bytes -= UrlTable::laid_out_size(key.size());
        same = true;
      }
    }
    if (!same) entries[kept++] = entries[k];
  }
  return kept;
}

// Of the `count` entries sorted by hash, one kept per key, still in hash order: the
// number kept. `bytes` is what the staged keys take laid out, and then the kept ones.
std::size_t UrlTableBuilder::keep_distinct(const Area& staging, std::uint64_t* entries, std::size_t count, std::uint64_t& bytes) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count;) {
    std::size_t j = i + 1;
    while (j < count && hash_of(entries[j]) == hash_of(entries[i])) ++j;
    if (j - i == 1) {
      entries[kept++] = entries[i++];
      continue;
    }
    kept = keep_distinct_of_run(staging, entries, i, j, kept, bytes);
    i = j;
  }
  return kept;
}

// One area's entries, from its staging, sorted by hash; one kept per key; then the
// kept ones, in hash order and so by home group, laid out into the area's groups and
// its block of keys. The entries are one block, with room behind them for the sort,
// large enough for the allocator to give it back whole; the area's staging goes once
// its keys are out.
void UrlTableBuilder::finish_area(std::size_t area) {
  Area& staging = staging_->areas[area];
  const std::size_t records = staging.records;
  if (records == 0) return;
  const std::size_t room = std::max(records + records / 4 + 1024, staging.chunk_size() / sizeof(std::uint64_t));
  std::unique_ptr<std::uint64_t[]> block(new std::uint64_t[room]);
  std::uint64_t* const entries = block.get();
  const std::size_t count = staging.read_entries(entries);
  sort_by_hash(entries, count, room - count);
  std::uint64_t bytes = staging.laid_out;
  const std::size_t kept = keep_distinct(staging, entries, count, bytes);

  UrlTable::AreaWriter writer(kept);
  for (std::size_t i = 0; i < kept; ++i) writer.plan(hash_of(entries[i]));
  writer.start(bytes);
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
    writer.put(hash_of(entry), verdict_code(entry), staging.key_of(entry, scratch));
  }
  std::vector<std::unique_ptr<char[]>>().swap(staging.chunks);
  areas_[area] = writer.finish();
}

}  // namespace webmoat
