#include "classify/key_coder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace webmoat {
namespace {

// A context gets a table of its own once the sample holds it this often; at most this
// many contexts of two bytes do (the most frequent), which bounds the model's size.
constexpr std::uint32_t kMinPairCount = 64;
constexpr std::uint32_t kMinByteCount = 32;
constexpr std::size_t kMaxPairTables = 1024;
constexpr std::size_t kMinSymbolsForContexts = 4096;
// Counts are weighed up against the +1 that every symbol gets, so that a symbol never
// seen in a context costs a long code there and a common one little more than its share.
constexpr std::uint64_t kSeenWeight = 16;

using Counts = std::array<std::uint32_t, 257>;

// Huffman code lengths for `weights` (all above zero), none above `limit`: the weights
// are halved until the tree is shallow enough.
void code_lengths(const Counts& counts, unsigned limit, std::array<std::uint8_t, 257>& lengths) {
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

}  // namespace

void KeyCoder::train(const std::vector<std::string_view>& sample) {
  // A sample too small for any context to become common: one table.
  std::size_t symbols = 0;
  for (const std::string_view key : sample) symbols += key.size() + 1;
  if (symbols < kMinSymbolsForContexts) {
    Counts counts{};
    for (const std::string_view key : sample) {
      for_each_symbol(key, [&](unsigned, unsigned, unsigned symbol) { ++counts[symbol]; });
    }
    std::vector<Table> made(1);
    std::array<std::uint8_t, 257> lengths;
    code_lengths(counts, kMaxCodeLength, lengths);
    assign_codes(lengths, made[0]);
    tables_.swap(made);
    std::vector<std::uint16_t>().swap(context_);
    return;
  }
  // Which contexts are common.
  std::vector<std::uint32_t> pair_count(65536, 0);
  std::vector<std::uint32_t> byte_count(256, 0);
  for (const std::string_view key : sample) {
    for_each_symbol(key, [&](unsigned before, unsigned last, unsigned) {
      ++pair_count[(before << 8) | last];
      ++byte_count[last];
    });
  }
  std::vector<std::uint32_t> pairs;
  for (std::uint32_t pair = 0; pair < 65536; ++pair) {
    if (pair_count[pair] >= kMinPairCount) pairs.push_back(pair);
  }
  if (pairs.size() > kMaxPairTables) {
    std::nth_element(pairs.begin(), pairs.begin() + kMaxPairTables, pairs.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return pair_count[a] > pair_count[b]; });
    pairs.resize(kMaxPairTables);
  }
  // Table 0 for all, then one for each common last byte, then one for each common pair.
  std::vector<std::uint16_t> byte_table(256, 0);
  std::size_t tables = 1;
  for (unsigned b = 0; b < 256; ++b) {
    if (byte_count[b] >= kMinByteCount) byte_table[b] = static_cast<std::uint16_t>(tables++);
  }
  std::vector<std::uint16_t> context;
  if (tables > 1 || !pairs.empty()) {
    context.resize(65536);
    for (std::uint32_t pair = 0; pair < 65536; ++pair) context[pair] = byte_table[pair & 0xFF];
    for (const std::uint32_t pair : pairs) context[pair] = static_cast<std::uint16_t>(tables++);
  }
  // The counts of each table's symbols: a pair's table counts only that pair, a byte's
  // table every context with that last byte, table 0 everything.
  std::vector<Counts> counts(tables, Counts{});
  for (const std::string_view key : sample) {
    for_each_symbol(key, [&](unsigned before, unsigned last, unsigned symbol) {
      ++counts[0][symbol];
      if (context.empty()) return;
      const std::uint16_t own = context[(before << 8) | last];
      if (byte_table[last] != 0) ++counts[byte_table[last]][symbol];
      if (own != byte_table[last]) ++counts[own][symbol];
    });
  }
  std::vector<Table> made(tables);
  std::array<std::uint8_t, 257> lengths;
  for (std::size_t t = 0; t < tables; ++t) {
    code_lengths(counts[t], kMaxCodeLength, lengths);
    assign_codes(lengths, made[t]);
  }
  tables_.swap(made);
  context_.swap(context);
}

// Codes are gathered in a 64-bit word and written 32 bits at a time, high byte first:
// fewer than 32 bits wait, and a code adds at most 24.
void KeyCoder::encode(std::string_view key, std::string& out) const {
  const std::size_t start = out.size();
  out.resize(start + max_coded_size(key.size()));
  unsigned char* const first = reinterpret_cast<unsigned char*>(&out[start]);
  unsigned char* at = first;
  std::uint64_t bits = 0;
  unsigned pending = 0;  // bits not yet written, the low ones of `bits`
  for_each_symbol(key, [&](unsigned before, unsigned last, unsigned symbol) {
    const std::uint32_t code = table_for(before, last).codes[symbol];
    bits = (bits << (code & 31u)) | (code >> 5);
    pending += code & 31u;
    if (pending >= 32) {
      pending -= 32;
      const auto word = static_cast<std::uint32_t>(bits >> pending);
      at[0] = static_cast<unsigned char>(word >> 24);
      at[1] = static_cast<unsigned char>(word >> 16);
      at[2] = static_cast<unsigned char>(word >> 8);
      at[3] = static_cast<unsigned char>(word);
      at += 4;
    }
  });
  for (; pending >= 8; pending -= 8) *at++ = static_cast<unsigned char>(bits >> (pending - 8));
  if (pending > 0) *at++ = static_cast<unsigned char>(bits << (8 - pending));
  out.resize(start + static_cast<std::size_t>(at - first));
}

// As encode(), comparing each 32 bits as they come with the stored word; the bytes of a
// word that differs need not all belong to the stored key.
bool KeyCoder::matches(const unsigned char* stored, std::string_view key) const {
  std::uint64_t bits = 0;
  unsigned pending = 0;
  unsigned before = 0, last = 0;
  const auto put = [&](unsigned symbol) {
    const std::uint32_t code = table_for(before, last).codes[symbol];
    bits = (bits << (code & 31u)) | (code >> 5);
    pending += code & 31u;
    if (pending < 32) return true;
    pending -= 32;
    const auto word = static_cast<std::uint32_t>(bits >> pending);
    const std::uint32_t there = std::uint32_t{stored[0]} << 24 | std::uint32_t{stored[1]} << 16 |
                                std::uint32_t{stored[2]} << 8 | std::uint32_t{stored[3]};
    stored += 4;
    return word == there;
  };
  for (const char c : key) {
    const unsigned symbol = static_cast<unsigned char>(c);
    if (!put(symbol)) return false;
    before = last;
    last = symbol;
  }
  if (!put(kEnd)) return false;
  for (; pending >= 8; pending -= 8) {
    if (static_cast<unsigned char>(bits >> (pending - 8)) != *stored++) return false;
  }
  return pending == 0 || static_cast<unsigned char>(bits << (8 - pending)) == *stored;
}

std::size_t KeyCoder::model_bytes() const {
  return tables_.size() * sizeof(Table) + context_.size() * sizeof(std::uint16_t);
}

void KeyCoder::swap(KeyCoder& other) noexcept {
  tables_.swap(other.tables_);
  context_.swap(other.context_);
}

}  // namespace webmoat
