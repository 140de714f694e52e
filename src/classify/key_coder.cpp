#include "classify/key_coder.h"

#include "classify/database_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace webmoat {
namespace {

// A context of two bytes is weighed for a table of its own once the sample holds it
// this often; at most this many are weighed, and at most this many get one (those that
// save the most), which bounds the model's size and the time to make it.
constexpr std::uint32_t kMinPairCount = 64;
constexpr std::size_t kMaxPairCandidates = 2048;
constexpr std::size_t kMaxPairTables = 1024;
constexpr double kMinSymbolsForContexts = 65536;
// Counts are weighed up against the +1 that every symbol gets, so that a symbol never
// seen in a context costs a long code there and a common one little more than its share.
constexpr std::uint64_t kSeenWeight = 16;

// Huffman code lengths for the 257 `counts` (each weighed up and given one more), none
// above `limit`: the weights are halved until the tree is shallow enough.
void code_lengths(const std::uint32_t* counts, unsigned limit, std::array<std::uint8_t, 257>& lengths) {
  constexpr std::size_t n = 257;
  std::array<std::uint64_t, n> weights;
  for (std::size_t i = 0; i < n; ++i) weights[i] = std::uint64_t{counts[i]} * kSeenWeight + 1;
  for (;;) {
    // Two queues: the leaves sorted by weight, and the inner nodes, made in order of weight.
    std::array<std::uint16_t, n> order;
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint16_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
      return weights[a] != weights[b] ? weights[a] < weights[b] : a < b;
    });
    std::array<std::uint64_t, 2 * n> weight;
    std::array<std::uint16_t, 2 * n> parent{};
    for (std::size_t i = 0; i < n; ++i) weight[i] = weights[order[i]];
    std::size_t leaf = 0, inner = n, made = n;
    auto take = [&]() {
      if (leaf < n && (inner == made || weight[leaf] <= weight[inner])) return leaf++;
      return inner++;
    };
    while (made < 2 * n - 1) {
      const std::size_t a = take(), b = take();
      weight[made] = weight[a] + weight[b];
      parent[a] = parent[b] = static_cast<std::uint16_t>(made);
      ++made;
    }
    std::array<std::uint8_t, 2 * n> depth{};
    for (std::size_t node = 2 * n - 2; node-- > 0;) depth[node] = static_cast<std::uint8_t>(depth[parent[node]] + 1);
    unsigned deepest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      lengths[order[i]] = depth[i];
      deepest = std::max<unsigned>(deepest, depth[i]);
    }
    if (deepest <= limit) return;
    for (std::uint64_t& w : weights) w = (w + 1) / 2;
  }
}

// Canonical codes from the lengths: shorter codes first, equal lengths in symbol order.
template <typename Table>
void assign_codes(const std::array<std::uint8_t, 257>& lengths, Table& table) {
  std::array<std::uint16_t, 257> order;
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint16_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
    return lengths[a] != lengths[b] ? lengths[a] < lengths[b] : a < b;
  });
  std::uint32_t code = 0;
  unsigned length = lengths[order[0]];
  for (const std::uint16_t symbol : order) {
    code <<= (lengths[symbol] - length);
    length = lengths[symbol];
    table.codes[symbol] = (code << 5) | length;
    ++code;
  }
}

// Calls on_symbol(before, last, symbol) for every symbol of `key` and its end.
template <typename OnSymbol>
void for_each_symbol(std::string_view key, OnSymbol&& on_symbol) {
  unsigned before = 0, last = 0;
  for (const char c : key) {
    const unsigned symbol = static_cast<unsigned char>(c);
    on_symbol(before, last, symbol);
    before = last;
    last = symbol;
  }
  on_symbol(before, last, 256u);
}

// Bits that coding `counts` with `lengths` takes.
std::uint64_t coded_bits(const std::uint32_t* counts, const std::array<std::uint8_t, 257>& lengths) {
  std::uint64_t bits = 0;
  for (std::size_t s = 0; s < lengths.size(); ++s) bits += std::uint64_t{counts[s]} * lengths[s];
  return bits;
}

// Calls on_key(key) for every key that the lines of `sample` accept.
template <typename OnKey>
void for_each_sample_key(const std::vector<std::string_view>& sample, OnKey&& on_key) {
  for (const std::string_view lines : sample) {
    for_each_entry(lines, [&](std::string_view key, std::int32_t) { on_key(key); });
  }
}

}  // namespace

// The making of a model with contexts, step by step. The counts live in one work area,
// a block large enough that the allocator gives it back to the system whole once the
// model is made; so do the tables as they are made, with room for the most there can be
// (grown step by step, the steps would stay in the heap): the model keeps a copy of the
// right size.
struct KeyCoder::Training {
  static constexpr std::size_t kCounts = kSymbols;
  using Lengths = std::array<std::uint8_t, kSymbols>;
  struct Gain {
    double bits;
    std::uint32_t pair;
  };

  // The work area: the counts of all symbols, of each last byte's, of each pair's
  // occurrences, each pair's index among those weighed, and each weighed pair's counts.
  std::vector<std::uint32_t> work;
  std::uint32_t* all;
  std::uint32_t* by_byte;
  std::uint32_t* pair_count;
  std::uint32_t* candidate;  // 1 + its index among the pairs weighed
  std::uint32_t* by_pair;
  double table_bits;  // what a table costs over all the keys
  std::vector<Table> made;
  std::array<std::uint16_t, 256> byte_table{};
  std::vector<Lengths> byte_lengths;  // of table 0 and each last byte's

  Training(const std::vector<std::string_view>& sample, double scale);
  void add_byte_tables();
  std::vector<Gain> pair_gains() const;
  std::vector<std::uint16_t> add_pair_tables(const std::vector<Gain>& gains, double scale);
};

// Counts the symbols of the sample in their contexts, and counts again those of the
// pairs seen often enough to be weighed.
KeyCoder::Training::Training(const std::vector<std::string_view>& sample, double scale)
    : work(kCounts * (1 + 256 + kMaxPairCandidates) + 2 * 65536, 0),
      all(work.data()),
      by_byte(all + kCounts),
      pair_count(by_byte + 256 * kCounts),
      candidate(pair_count + 65536),
      by_pair(candidate + 65536),
      table_bits(8.0 * 2 * sizeof(Table) / scale) {  // a table must save twice its size
  for_each_sample_key(sample, [&](std::string_view key) {
    for_each_symbol(key, [&](unsigned before, unsigned last, unsigned symbol) {
      ++all[symbol];
      ++by_byte[last * kCounts + symbol];
      ++pair_count[(before << 8) | last];
    });
  });
  std::size_t weighed = 0;
  for (std::uint32_t pair = 0; pair < 65536 && weighed < kMaxPairCandidates; ++pair) {
    if (pair_count[pair] >= kMinPairCount) candidate[pair] = static_cast<std::uint32_t>(++weighed);
  }
  for_each_sample_key(sample, [&](std::string_view key) {
    for_each_symbol(key, [&](unsigned before, unsigned last, unsigned symbol) {
      if (const std::uint32_t c = candidate[(before << 8) | last]; c != 0) ++by_pair[(c - 1) * kCounts + symbol];
    });
  });
}

// Table 0 for all, then a table for each last byte whose own saves what it costs.
void KeyCoder::Training::add_byte_tables() {
  made.reserve(1 + 256 + kMaxPairTables);
  made.emplace_back();
  Lengths base, own;
  code_lengths(all, kMaxCodeLength, base);
  assign_codes(base, made[0]);
  byte_lengths.reserve(1 + 256);
  byte_lengths.push_back(base);
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint32_t* const counts = by_byte + b * kCounts;
    const std::uint64_t before = coded_bits(counts, base);
    if (before < table_bits) continue;
    code_lengths(counts, kMaxCodeLength, own);
    if (static_cast<double>(before) - static_cast<double>(coded_bits(counts, own)) < table_bits) continue;
    byte_table[b] = static_cast<std::uint16_t>(made.size());
    made.emplace_back();
    assign_codes(own, made.back());
    byte_lengths.push_back(own);
  }
}

// Of the pairs weighed, those whose own table saves what it costs over their last
// byte's, at most kMaxPairTables of them (those that save the most).
std::vector<KeyCoder::Training::Gain> KeyCoder::Training::pair_gains() const {
  std::vector<Gain> gains;
  gains.reserve(kMaxPairCandidates);
  Lengths own;
  for (std::uint32_t pair = 0; pair < 65536; ++pair) {
    if (candidate[pair] == 0) continue;
    const std::uint32_t* const counts = by_pair + (candidate[pair] - 1) * kCounts;
    const std::uint64_t before = coded_bits(counts, byte_lengths[byte_table[pair & 0xFF]]);
    if (before < table_bits) continue;
    code_lengths(counts, kMaxCodeLength, own);
    const double gain = static_cast<double>(before) - static_cast<double>(coded_bits(counts, own));
    if (gain >= table_bits) gains.push_back({gain, pair});
  }
  if (gains.size() > kMaxPairTables) {
    std::nth_element(gains.begin(), gains.begin() + kMaxPairTables, gains.end(),
                     [](const Gain& a, const Gain& b) { return a.bits > b.bits; });
    gains.resize(kMaxPairTables);
  }
  return gains;
}

// The pairs' tables pay only together with the map from every pair to its table: the
// map, or none when they do not.
std::vector<std::uint16_t> KeyCoder::Training::add_pair_tables(const std::vector<Gain>& gains, double scale) {
  double saved = 0;  // bytes over all the keys
  for (const Gain& gain : gains) saved += gain.bits * scale / 8 - 2.0 * sizeof(Table);
  std::vector<std::uint16_t> context;
  if (saved <= 2.0 * 65536 * sizeof(std::uint16_t)) return context;
  context.resize(65536);
  for (std::uint32_t pair = 0; pair < 65536; ++pair) context[pair] = byte_table[pair & 0xFF];
  Lengths own;
  for (const Gain& gain : gains) {
    context[gain.pair] = static_cast<std::uint16_t>(made.size());
    code_lengths(by_pair + (candidate[gain.pair] - 1) * kCounts, kMaxCodeLength, own);
    made.emplace_back();
    assign_codes(own, made.back());
  }
  return context;
}

// A context gets a table of its own only where that saves more than the table costs,
// over all the keys (`scale` times the sample's): each table is a kilobyte, and the map
// from pairs to tables another 128 KB.
void KeyCoder::train(const std::vector<std::string_view>& sample, double scale) {
  scale = std::max(scale, 1.0);
  std::size_t symbols = 0;
  for_each_sample_key(sample, [&](std::string_view key) { symbols += key.size() + 1; });
  if (static_cast<double>(symbols) * scale < kMinSymbolsForContexts) {
    train_one_table(sample);  // no context could pay
    return;
  }
  Training training(sample, scale);
  training.add_byte_tables();
  std::vector<std::uint16_t> context = training.add_pair_tables(training.pair_gains(), scale);
  std::vector<Table>(training.made.begin(), training.made.end()).swap(tables_);
  context_.swap(context);
  by_last_ = training.byte_table;
}

void KeyCoder::train_one_table(const std::vector<std::string_view>& sample) {
  std::vector<std::uint32_t> all(kSymbols, 0);
  for_each_sample_key(sample, [&](std::string_view key) {
    for_each_symbol(key, [&](unsigned, unsigned, unsigned symbol) { ++all[symbol]; });
  });
  std::array<std::uint8_t, kSymbols> lengths;
  code_lengths(all.data(), kMaxCodeLength, lengths);
  std::vector<Table> made(1);
  assign_codes(lengths, made[0]);
  tables_.swap(made);
  std::vector<std::uint16_t>().swap(context_);
  by_last_.fill(0);
}

// The bits not yet written whole wait in a 32-bit word (below 8 of them between
// symbols, so a code of up to 24 bits always fits beside them). After each symbol the
// four bytes from the next one to write on are stored whatever their number, and the
// write position moves on by the whole bytes that are complete: no branch depends on
// the code's length, and every operation is on one register of a 32-bit target too.
// The last store reaches at most three bytes past the coded key, which
// max_coded_size() leaves room for.
void KeyCoder::encode(std::string_view key, std::string& out) const {
  const std::size_t start = out.size();
  out.resize(start + max_coded_size(key.size()));
  out.resize(start + encode(key, reinterpret_cast<unsigned char*>(&out[start])));
}

std::size_t KeyCoder::encode(std::string_view key, unsigned char* const first) const {
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word is stored byte-swapped");
  unsigned char* at = first;
  const bool pairs = !context_.empty();
  const std::uint16_t* const map = pairs ? context_.data() : by_last_.data();
  // The context: the two bytes in front of the symbol, or the last one alone.
  const unsigned context_mask = pairs ? 0xFFFFu : 0xFFu;
  const Table* const tables = tables_.data();
  std::uint32_t bits = 0;  // its low `pending` bits are the ones not yet written
  unsigned pending = 0;
  unsigned context = 0;
  const auto put = [&](unsigned symbol) {
    const std::uint32_t code = tables[map[context]].codes[symbol];
    bits = (bits << (code & 31u)) | (code >> 5);
    pending += code & 31u;  // 1 to 31
    const std::uint32_t word = __builtin_bswap32(bits << (32 - pending));
    std::memcpy(at, &word, sizeof word);
    at += pending >> 3;
    pending &= 7u;
  };
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(key.data());
  for (std::size_t i = 0; i < key.size(); ++i) {
    put(bytes[i]);
    context = ((context << 8) | bytes[i]) & context_mask;
  }
  put(kEnd);
  return static_cast<std::size_t>(at - first) + (pending != 0 ? 1 : 0);
}

// As encode(), comparing each byte as it comes with the stored one.
bool KeyCoder::matches(const unsigned char* stored, std::string_view key) const {
  std::uint32_t bits = 0;
  unsigned pending = 0;
  unsigned before = 0, last = 0;
  const auto put = [&](unsigned symbol) {
    const std::uint32_t code = table_for(before, last).codes[symbol];
    bits = (bits << (code & 31u)) | (code >> 5);
    for (pending += code & 31u; pending >= 8; pending -= 8) {
      if (static_cast<unsigned char>(bits >> (pending - 8)) != *stored++) return false;
    }
    return true;
  };
  for (const char c : key) {
    const unsigned symbol = static_cast<unsigned char>(c);
    if (!put(symbol)) return false;
    before = last;
    last = symbol;
  }
  if (!put(kEnd)) return false;
  return pending == 0 || static_cast<unsigned char>(bits << (8 - pending)) == *stored;
}

std::size_t KeyCoder::model_bytes() const {
  return tables_.size() * sizeof(Table) + context_.size() * sizeof(std::uint16_t) + sizeof by_last_;
}

void KeyCoder::swap(KeyCoder& other) noexcept {
  tables_.swap(other.tables_);
  context_.swap(other.context_);
  by_last_.swap(other.by_last_);
}

}  // namespace webmoat
