#include "filters/bzip2_block_decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/word_bytes.h"

namespace webmoat {
namespace {

constexpr unsigned kMaxGroups = 6;
constexpr unsigned kMaxAlphabet = 258;  // RUNA, RUNB, move-to-front indices 1 to 255, end of block
constexpr unsigned kMaxSelectors = 18002;  // 900,000 / 50 + 2: the most libbzip2 keeps
constexpr unsigned kMaxCodeLength = 20;
constexpr unsigned kGroupSize = 50;
constexpr unsigned kFastBits = 10;  // codes up to this long are found in one look-up
constexpr unsigned kNoSymbol = 0xFFFF;

std::uint64_t load_be64(const unsigned char* p) {
  std::uint64_t value;
  std::memcpy(&value, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  value = __builtin_bswap64(value);
#endif
  return value;
}

std::uint32_t load_be32(const unsigned char* p) {
  std::uint32_t value;
  std::memcpy(&value, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  value = __builtin_bswap32(value);
#endif
  return value;
}

// Bits of a byte string, most significant first, from a 64-bit buffer whose top
// `count_` bits are the next ones; the bits below them are the stream's following bits
// or zero, so that a refill may OR the same bits in again. Bits past the string read
// as zero.
class BitReader {
 public:
  BitReader(std::string_view bytes, std::uint64_t position)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())),
        size_(bytes.size()),
        next_(static_cast<std::size_t>(position / 8)) {
    refill();
    skip(static_cast<unsigned>(position % 8));
  }

  // Afterwards at least 56 bits are buffered.
  void refill() {
    if (next_ + 8 <= size_) {
      bits_ |= load_be64(data_ + next_) >> count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      const std::uint64_t byte = next_ < size_ ? data_[next_] : 0;
      bits_ |= byte << (56 - count_);
      ++next_;
      count_ += 8;
    }
  }
  // The next 32 bits, not taken; at least 32 must be buffered.
  std::uint32_t peek32() const { return static_cast<std::uint32_t>(bits_ >> 32); }
  void skip(unsigned count) {  // at most the bits buffered
    bits_ <<= count;
    count_ -= count;
  }
  // 1 to 32 bits.
  std::uint32_t get(unsigned count) {
    if (count_ < count) refill();
    const std::uint32_t value = static_cast<std::uint32_t>(bits_ >> (64 - count));
    skip(count);
    return value;
  }
  unsigned buffered() const { return count_; }
  // The bit position in the string of the next bit.
  std::uint64_t position() const { return std::uint64_t{8} * next_ - count_; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::size_t next_;  // the first byte not in the buffer
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
};

// A canonical Huffman code of one table: codes in order of length, and of symbol within
// a length, as bzip2 assigns them. An incomplete code (some strings of bits start no
// code) is taken, as libbzip2 takes it: such a string is an error when it turns up. An
// over-full one (the lengths leave no room for some codes) is not.
class HuffmanTable {
 public:
  // `lengths` of `alphabet` symbols, each 1 to 20.
  bool build(const unsigned char* lengths, unsigned alphabet) {
    std::uint32_t per_length[kMaxCodeLength + 1] = {};
    for (unsigned s = 0; s < alphabet; ++s) ++per_length[lengths[s]];
    std::uint32_t kraft = 0;  // in units of 2^-20
    for (unsigned length = 1; length <= kMaxCodeLength; ++length) kraft += per_length[length] << (kMaxCodeLength - length);
    if (kraft > std::uint32_t{1} << kMaxCodeLength) return false;

    std::uint32_t code = 0;
    std::uint32_t index = 0;
    for (unsigned length = 1; length <= kMaxCodeLength; ++length) {
      first_code_[length] = code;
      first_index_[length] = index;
      index += per_length[length];
      code += per_length[length];
      limit_[length] = std::uint64_t{code} << (32 - length);
      code <<= 1;
    }
    limit_[kMaxCodeLength + 1] = ~std::uint64_t{0};
    std::uint32_t next_index[kMaxCodeLength + 1];
    std::memcpy(next_index, first_index_, sizeof next_index);
    std::memset(fast_, 0, sizeof fast_);
    for (unsigned s = 0; s < alphabet; ++s) {
      const unsigned length = lengths[s];
      const std::uint32_t rank = next_index[length]++;
      sorted_[rank] = static_cast<std::uint16_t>(s);
      if (length > kFastBits) continue;
      const std::uint32_t symbol_code = first_code_[length] + (rank - first_index_[length]);
      const std::uint32_t from = symbol_code << (kFastBits - length);
      const std::uint32_t entries = std::uint32_t{1} << (kFastBits - length);
      const std::uint16_t entry = static_cast<std::uint16_t>((length << 9) | s);
      for (std::uint32_t e = 0; e < entries; ++e) fast_[from + e] = entry;
    }
    return true;
  }

  // The next symbol, or kNoSymbol for bits that start no code; at least 20 bits must
  // be buffered.
  unsigned decode(BitReader& bits) const {
    const std::uint32_t next = bits.peek32();
    const std::uint16_t entry = fast_[next >> (32 - kFastBits)];
    if (entry != 0) {
      bits.skip(entry >> 9);
      return entry & 0x1FF;
    }
    unsigned length = kFastBits + 1;
    while (next >= limit_[length]) ++length;  // stops at 21 at the latest
    if (length > kMaxCodeLength) return kNoSymbol;
    bits.skip(length);
    return sorted_[first_index_[length] + ((next >> (32 - length)) - first_code_[length])];
  }

 private:
  std::uint16_t fast_[1u << kFastBits];  // (length << 9) | symbol; 0: a code longer than kFastBits
  std::uint64_t limit_[kMaxCodeLength + 2];  // the end of each length's codes, as the top bits of 32
  std::uint32_t first_code_[kMaxCodeLength + 1];
  std::uint32_t first_index_[kMaxCodeLength + 1];
  std::uint16_t sorted_[kMaxAlphabet];  // symbols in code order
};

}  // namespace

// The tables and selectors of a block, read from its header.
struct Bzip2BlockCoding {
  unsigned in_use = 0;  // byte values that occur
  unsigned char bytes[256];  // those values, in increasing order: the first move-to-front list
  unsigned alphabet = 0;  // in_use + 2
  unsigned groups = 0;
  unsigned selectors = 0;
  unsigned char selector[kMaxSelectors];
  HuffmanTable tables[kMaxGroups];
};

namespace {
using BlockCoding = Bzip2BlockCoding;

// Moves order[index] to the front and returns it; `order` has room for 8 bytes past
// the index. Most indices are small, and a call of memmove for each costs more than the
// move: the bytes go up eight at a time, every store putting original byte j at j + 1.
inline unsigned char move_to_front(unsigned char* order, unsigned index) {
  const unsigned char byte = order[index];
  std::uint64_t low;
  std::memcpy(&low, order, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (index < 8) {
    // Bytes 0 to index - 1 go up one; those above the index stay.
    const std::uint64_t moved = index == 7 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * (index + 1))) - 1;
    low = (low & ~moved) | ((low << 8) & moved) | byte;
    std::memcpy(order, &low, 8);
    return byte;
  }
#endif
  unsigned at = index;
  for (; at >= 8; at -= 8) {
    std::uint64_t eight;
    std::memcpy(&eight, order + at - 8, 8);
    std::memcpy(order + at - 7, &eight, 8);
  }
  if (index >= 8) {
    std::memcpy(order + 1, &low, 8);
  } else {
    for (; at > 0; --at) order[at] = order[at - 1];
  }
  order[0] = byte;
  return byte;
}

bool read_bytes_in_use(BitReader& bits, BlockCoding& coding) {
  const std::uint32_t ranges = bits.get(16);
  for (unsigned range = 0; range < 16; ++range) {
    if ((ranges & (0x8000u >> range)) == 0) continue;
    const std::uint32_t used = bits.get(16);
    for (unsigned i = 0; i < 16; ++i) {
      if (used & (0x8000u >> i)) coding.bytes[coding.in_use++] = static_cast<unsigned char>(range * 16 + i);
    }
  }
  coding.alphabet = coding.in_use + 2;
  return coding.in_use > 0;
}

bool read_selectors(BitReader& bits, BlockCoding& coding) {
  coding.groups = bits.get(3);
  if (coding.groups < 2 || coding.groups > kMaxGroups) return false;
  coding.selectors = bits.get(15);
  if (coding.selectors < 1 || coding.selectors > kMaxSelectors) return false;
  unsigned char order[kMaxGroups];
  for (unsigned g = 0; g < kMaxGroups; ++g) order[g] = static_cast<unsigned char>(g);
  for (unsigned i = 0; i < coding.selectors; ++i) {
    unsigned steps = 0;
    while (bits.get(1) != 0) {
      if (++steps >= coding.groups) return false;
    }
    const unsigned char group = order[steps];
    std::memmove(order + 1, order, steps);
    order[0] = group;
    coding.selector[i] = group;
  }
  return true;
}

bool read_tables(BitReader& bits, BlockCoding& coding) {
  unsigned char lengths[kMaxAlphabet];
  for (unsigned t = 0; t < coding.groups; ++t) {
    std::uint32_t length = bits.get(5);
    for (unsigned s = 0; s < coding.alphabet; ++s) {
      for (;;) {
        if (length < 1 || length > kMaxCodeLength) return false;
        if (bits.get(1) == 0) break;
        length = bits.get(1) == 0 ? length + 1 : length - 1;
      }
      lengths[s] = static_cast<unsigned char>(length);
    }
    if (!coding.tables[t].build(lengths, coding.alphabet)) return false;
  }
  return true;
}

// The symbols of a block, up to its end of block: the last column goes into `tt`, one
// byte a row, and `counts` gets how often each byte occurs. False for a symbol past the
// last selector, bits that start no code, or more than `max_size` rows.
bool read_symbols(BitReader& bits, const BlockCoding& coding, std::uint32_t max_size, std::uint32_t* tt,
                  std::uint32_t (&counts)[256], std::uint32_t& rows) {
  std::memset(counts, 0, sizeof counts);
  unsigned char order[256 + 8] = {};
  std::memcpy(order, coding.bytes, coding.in_use);
  const unsigned end_of_block = coding.in_use + 1;
  std::uint32_t size = 0;
  std::uint32_t run = 0;     // a run of the front byte being read
  std::uint32_t weight = 1;  // the value of the next RUNA in it
  for (unsigned group = 0; group < coding.selectors; ++group) {
    const HuffmanTable& table = coding.tables[coding.selector[group]];
    for (unsigned k = 0; k < kGroupSize; ++k) {
      if (bits.buffered() < kMaxCodeLength) bits.refill();
      const unsigned symbol = table.decode(bits);
      if (symbol <= 1) {  // RUNA or RUNB
        run += weight << symbol;
        weight <<= 1;
        if (run > max_size) return false;
        continue;
      }
      if (run > 0) {
        if (run > max_size - size) return false;
        const unsigned char byte = order[0];
        std::fill(tt + size, tt + size + run, byte);
        counts[byte] += run;
        size += run;
        run = 0;
        weight = 1;
      }
      if (symbol >= end_of_block) {
        rows = size;
        return symbol == end_of_block;  // else kNoSymbol
      }
      if (size >= max_size) return false;
      const unsigned char byte = move_to_front(order, symbol - 1);
      tt[size++] = byte;
      ++counts[byte];
    }
  }
  return false;
}

// CRC tables for eight bytes at a time: table[k][b] is the CRC step of byte b followed
// by k zero bytes.
struct CrcTables {
  std::uint32_t table[8][256];
  CrcTables() {
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint32_t crc = b << 24;
      for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
      table[0][b] = crc;
    }
    for (int k = 1; k < 8; ++k) {
      for (std::uint32_t b = 0; b < 256; ++b) {
        const std::uint32_t previous = table[k - 1][b];
        table[k][b] = (previous << 8) ^ table[0][previous >> 24];
      }
    }
  }
};

const CrcTables& crc_tables() {
  static const CrcTables tables;
  return tables;
}

// --- The walk on several lanes ---------------------------------------------------------

constexpr std::uint32_t kMark = 0x80000000u;      // on the rows where a walk starts
constexpr std::uint32_t kRowMask = 0x000FFFFFu;   // 2^20 rows, more than the 900,000 of a block
constexpr unsigned kLanes = 8;                    // walks under way at once
constexpr std::uint32_t kChunk = 4096;            // a lane's bytes go out in pieces of this size
constexpr std::uint32_t kWalks = 2048;            // many short walks, so that the lanes end close together
constexpr std::uint32_t kLaneMinimum = 1u << 16;  // smaller blocks stay in the nearer caches
// Blocks of about a megabyte or more are mapped on their own by the heaps of either
// architecture, and go back to the system when freed.
constexpr std::size_t kWalkedRoom = std::size_t{1} << 20;

// One piece of a walk's bytes in the lanes' buffer.
struct WalkPiece {
  std::uint32_t walk;
  std::uint32_t offset;
  std::uint32_t length;
  std::uint32_t next;  // the walk's next piece, or kNoPiece
};
constexpr std::uint32_t kNoPiece = ~std::uint32_t{0};

// The walks start at the row of the text's first byte and at every stride-th row; each
// lane takes the next walk not yet begun when its own ends. The rows where walks start
// carry kMark (the rows' successors take only 20 bits above the byte).
class LaneWalk {
 public:
  static std::size_t buffer_size(std::uint32_t rows) { return rows + std::size_t{kLanes + 1} * kChunk; }

  // `buffer` has buffer_size(rows) bytes.
  LaneWalk(std::uint32_t* tt, std::uint32_t rows, std::uint32_t first, unsigned char* buffer)
      : tt_(tt), rows_(rows), first_(first), buffer_(buffer) {
    stride_ = std::max<std::uint32_t>(1, rows / kWalks);
    grid_ = (rows + stride_ - 1) / stride_;
    first_walk_ = first % stride_ == 0 ? first / stride_ : grid_;
    walks_ = first_walk_ == grid_ ? grid_ + 1 : grid_;
    ends_.assign(walks_, 0);
    head_.assign(walks_, kNoPiece);
    tail_.assign(walks_, kNoPiece);
    pieces_.reserve(walks_ + rows / kChunk + kLanes + 2);
    for (std::uint32_t g = 0; g < grid_; ++g) tt_[g * stride_] |= kMark;
    tt_[first_] |= kMark;
  }

  void run() {
    Lane lanes[kLanes];
    unsigned active = 0;
    while (active < kLanes && begin(lanes[active])) ++active;
    while (active > 0) {
      for (unsigned l = 0; l < active;) {
        Lane& lane = lanes[l];
        const std::uint32_t entry = tt_[lane.row];
        if ((entry & kMark) == 0) {
          put(lane, entry);
          lane.row = (entry >> 8) & kRowMask;
          ++l;
          continue;
        }
        ends_[lane.walk] = lane.row;
        close(lane);
        if (begin(lane)) {
          ++l;
        } else {
          lane = lanes[--active];
        }
      }
    }
  }

  // The walks' bytes in text order into `out` (rows bytes). The rows from the first one
  // on form a cycle; when it is shorter than the block (a text that repeats itself,
  // such as one run of a byte), the text is that cycle again and again, as a walk of
  // rows steps from the first row gives it. The walks cover disjoint rows, so the
  // checks here never fail; they keep `out` safe all the same.
  bool join(unsigned char* out) const {
    std::uint32_t walk = first_walk_;
    std::size_t at = 0;
    std::uint32_t joined = 0;
    do {
      if (++joined > walks_) return false;
      for (std::uint32_t p = head_[walk]; p != kNoPiece; p = pieces_[p].next) {
        const WalkPiece& piece = pieces_[p];
        if (piece.length > rows_ - at) return false;
        std::memcpy(out + at, buffer_ + piece.offset, piece.length);
        at += piece.length;
      }
      walk = walk_at(ends_[walk]);
    } while (walk != first_walk_);
    while (at < rows_) {  // `at` stays a whole number of cycles
      const std::size_t copy = std::min(at, rows_ - at);
      std::memcpy(out + at, out, copy);
      at += copy;
    }
    return true;
  }

 private:
  struct Lane {
    std::uint32_t row = 0;
    std::uint32_t walk = 0;
    unsigned char* out = nullptr;
    unsigned char* end = nullptr;
    unsigned char* piece = nullptr;  // where the walk's current piece begins
  };

  std::uint32_t row_of(std::uint32_t walk) const { return walk == grid_ ? first_ : walk * stride_; }
  // `row` carries kMark.
  std::uint32_t walk_at(std::uint32_t row) const { return row == first_ ? first_walk_ : row / stride_; }

  bool begin(Lane& lane) {
    if (begun_ == walks_) return false;
    // The walk from the first row goes first, the others in row order.
    std::uint32_t walk = begun_ == 0 ? first_walk_ : begun_ - 1;
    if (begun_ > 0 && walk >= first_walk_) ++walk;
    ++begun_;
    lane.walk = walk;
    lane.piece = lane.out;
    const std::uint32_t entry = tt_[row_of(walk)];
    put(lane, entry);
    lane.row = (entry >> 8) & kRowMask;
    return true;
  }

  void put(Lane& lane, std::uint32_t entry) {
    if (lane.out == lane.end) {
      close(lane);
      lane.out = buffer_ + used_;
      used_ += kChunk;
      lane.end = lane.out + kChunk;
      lane.piece = lane.out;
    }
    *lane.out++ = static_cast<unsigned char>(entry);
  }

  void close(Lane& lane) {
    if (lane.out == lane.piece) return;
    const std::uint32_t index = static_cast<std::uint32_t>(pieces_.size());
    pieces_.push_back({lane.walk, static_cast<std::uint32_t>(lane.piece - buffer_),
                       static_cast<std::uint32_t>(lane.out - lane.piece), kNoPiece});
    if (tail_[lane.walk] == kNoPiece) {
      head_[lane.walk] = index;
    } else {
      pieces_[tail_[lane.walk]].next = index;
    }
    tail_[lane.walk] = index;
    lane.piece = lane.out;
  }

  std::uint32_t* const tt_;
  const std::uint32_t rows_;
  const std::uint32_t first_;
  unsigned char* const buffer_;
  std::size_t used_ = 0;  // of buffer_, handed out in chunks
  std::uint32_t stride_ = 1;
  std::uint32_t grid_ = 0;        // walks that start at a multiple of the stride
  std::uint32_t first_walk_ = 0;  // the walk from the first row: grid_ when it is none of those
  std::uint32_t walks_ = 0;
  std::uint32_t begun_ = 0;
  std::vector<std::uint32_t> ends_;  // the marked row each walk ran into
  std::vector<std::uint32_t> head_;
  std::vector<std::uint32_t> tail_;
  std::vector<WalkPiece> pieces_;
};

}  // namespace

std::uint32_t bzip2_crc(const void* bytes, std::size_t count) {
  const std::uint32_t(&t)[8][256] = crc_tables().table;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  std::uint32_t crc = 0xFFFFFFFFu;
  for (; count >= 8; p += 8, count -= 8) {
    const std::uint32_t high = crc ^ load_be32(p);
    const std::uint32_t low = load_be32(p + 4);
    crc = t[7][high >> 24] ^ t[6][(high >> 16) & 0xFF] ^ t[5][(high >> 8) & 0xFF] ^ t[4][high & 0xFF] ^
          t[3][low >> 24] ^ t[2][(low >> 16) & 0xFF] ^ t[1][(low >> 8) & 0xFF] ^ t[0][low & 0xFF];
  }
  for (; count > 0; ++p, --count) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p];
  return ~crc;
}

Bzip2BlockDecoder::Bzip2BlockDecoder(const Bzip2Memory* scratch)
    : tt_(Bzip2ScratchAllocator<std::uint32_t>(scratch)),
      walked_(Bzip2ScratchAllocator<unsigned char>(scratch)),
      text_(Bzip2ScratchAllocator<char>(scratch)) {}

Bzip2BlockDecoder::~Bzip2BlockDecoder() = default;

bool Bzip2BlockDecoder::read(std::string_view stream, std::uint64_t begin, std::uint64_t end, unsigned block_size) {
  ready_ = false;
  if (block_size < 1 || block_size > 9 || end <= begin || end > std::uint64_t{8} * stream.size()) return false;
  const std::uint32_t max_size = 100000 * block_size;
  BitReader bits(stream, begin);
  bits.get(24);  // the magic, which the caller found
  bits.get(24);
  stored_crc_ = bits.get(32);
  if (bits.get(1) != 0) return false;  // randomised
  origin_ = bits.get(24);

  if (!coding_) coding_ = std::make_unique<BlockCoding>();
  BlockCoding* const coding = coding_.get();
  coding->in_use = 0;
  if (!read_bytes_in_use(bits, *coding) || !read_selectors(bits, *coding) || !read_tables(bits, *coding)) return false;

  if (tt_.size() < max_size) tt_.resize(max_size);
  std::uint32_t size = 0;
  if (!read_symbols(bits, *coding, max_size, tt_.data(), counts_, size)) return false;
  if (bits.position() != end || origin_ >= size) return false;
  size_ = size;
  ready_ = true;
  return true;
}

// Each row's successor goes into the high bits beside its byte (the rows of each byte
// are in the order of the rows they follow), then a walk from the origin visits the
// rows in text order. The walk is a chain of loads at random places in a table far
// larger than the processor's nearer caches, so one walk waits for memory at every
// step; several walks from rows spread over the table keep that many loads under way.
// Each walk stops before a row where another starts, and the pieces are put in order
// afterwards.
bool Bzip2BlockDecoder::walk(const unsigned char*& bytes) {
  std::uint32_t* const tt = tt_.data();
  std::uint32_t next[256];
  std::uint32_t sum = 0;
  for (unsigned b = 0; b < 256; ++b) {
    next[b] = sum;
    sum += counts_[b];
  }
  for (std::uint32_t i = 0; i < size_; ++i) tt[next[tt[i] & 0xFF]++] |= i << 8;
  const std::uint32_t first = tt[origin_] >> 8;
  if (size_ < kLaneMinimum) {
    if (walked_.size() < size_) walked_.resize(size_);
    unsigned char* const out = walked_.data();
    std::uint32_t row = first;
    for (std::uint32_t i = 0; i < size_; ++i) {
      const std::uint32_t entry = tt[row];
      out[i] = static_cast<unsigned char>(entry);
      row = entry >> 8;
    }
    bytes = out;
    return true;
  }
  // The lanes' buffer is needed only until the bytes are joined; when it is not kept,
  // it goes then, as a block large enough that the allocator maps it on its own and
  // takes it back whole.
  if (walked_.size() < LaneWalk::buffer_size(size_)) {
    walked_.reserve(std::max(kWalkedRoom, LaneWalk::buffer_size(size_)));
    walked_.resize(LaneWalk::buffer_size(size_));
  }
  LaneWalk lanes(tt, size_, first, walked_.data());
  lanes.run();
  // The walked rows no longer matter: the table's memory takes the bytes in order.
  unsigned char* const out = reinterpret_cast<unsigned char*>(tt);
  bytes = out;
  const bool joined = lanes.join(out);
  if (!keep_walked_) Buffer<unsigned char>(walked_.get_allocator()).swap(walked_);
  return joined;
}

// Whether the next eight bytes (of at least nine) are plain text for the run-length
// code: none continues the byte before it (`last`), and no two neighbours are equal,
// the ninth included. Most bytes of a URL text are; eight go at once.
inline bool eight_without_runs(const unsigned char* in, int last) {
  if (in[0] == last) return false;
  std::uint64_t here, next;
  std::memcpy(&here, in, 8);
  std::memcpy(&next, in + 1, 8);
  return !has_zero_byte(here ^ next);  // a zero byte where neighbours are equal
}

// The run-length code: after four equal bytes comes a count of 0 to 255 more, and the
// byte after the count starts afresh. The length of the text, or false when the code
// ends on the fourth byte of a run, before its count (libbzip2 refuses that too).
bool Bzip2BlockDecoder::text_length(const unsigned char* in, std::size_t& length) const {
  const unsigned char* const end = in + size_;
  std::size_t total = 0;
  int last = -1;
  unsigned equal = 0;
  while (in != end) {
    if (end - in > 8 && eight_without_runs(in, last)) {
      in += 8;
      total += 8;
      last = in[-1];
      equal = 1;
      continue;
    }
    const unsigned char byte = *in++;
    ++total;
    if (byte != last) {
      last = byte;
      equal = 1;
      continue;
    }
    if (++equal < 4) continue;
    if (in == end) return false;
    total += *in++;
    last = -1;
    equal = 0;
  }
  length = total;
  return true;
}

// The text of a code that text_length took, into `out` of that length.
void Bzip2BlockDecoder::undo_runs(const unsigned char* in, char* out) const {
  const unsigned char* const end = in + size_;
  int last = -1;
  unsigned equal = 0;
  while (in != end) {
    if (end - in > 8 && eight_without_runs(in, last)) {
      std::memcpy(out, in, 8);
      in += 8;
      out += 8;
      last = in[-1];
      equal = 1;
      continue;
    }
    const unsigned char byte = *in++;
    *out++ = static_cast<char>(byte);
    if (byte != last) {
      last = byte;
      equal = 1;
      continue;
    }
    if (++equal < 4) continue;
    const unsigned count = *in++;
    std::memset(out, byte, count);
    out += count;
    last = -1;
    equal = 0;
  }
}

// The block read last, walked: its bytes before the run-length code is undone and the
// length of its text, or false when there is none, its code is wrong or the text would
// be longer than `limit`. Once a block.
bool Bzip2BlockDecoder::walk_block(const unsigned char*& bytes, std::size_t& length, std::uint64_t limit) {
  if (!ready_) return false;
  ready_ = false;
  return walk(bytes) && text_length(bytes, length) && length <= limit;
}

bool Bzip2BlockDecoder::write_here(std::string_view& text, std::uint64_t limit) {
  text = std::string_view();
  const unsigned char* bytes = nullptr;
  std::size_t length = 0;
  if (!walk_block(bytes, length, limit)) return false;
  // The walked bytes lie at the front of the rows' table or in walked_; the text goes
  // into the table behind them, which a text without long runs always fits.
  char* const table = reinterpret_cast<char*>(tt_.data());
  const std::size_t room = tt_.size() * sizeof(std::uint32_t);
  const std::size_t front = reinterpret_cast<const char*>(bytes) == table ? size_ : 0;
  char* out = table + front;
  if (length > room - front) {
    if (text_.size() < length) text_.resize(length);
    out = text_.data();
  }
  undo_runs(bytes, out);
  if (bzip2_crc(out, length) != stored_crc_) return false;
  text = std::string_view(out, length);
  return true;
}

bool Bzip2BlockDecoder::write(std::string& text, std::uint64_t limit) {
  if (!ready_) return false;  // nothing read: `text` stays as it was
  const unsigned char* bytes = nullptr;
  std::size_t length = 0;
  if (!walk_block(bytes, length, limit)) {
    std::string().swap(text);
    return false;
  }
  text.resize(length);
  undo_runs(bytes, &text[0]);
  if (bzip2_crc(text.data(), length) == stored_crc_) return true;
  std::string().swap(text);
  return false;
}

}  // namespace webmoat
