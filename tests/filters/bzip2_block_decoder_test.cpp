// The block decoder against libbzip2: on every block, whole or damaged, it gives
// exactly libbzip2's bytes or fails; and decode_bzip2_blocks, which uses it, gives
// libbzip2's text of the stream or declines.
#include "filters/bzip2_block_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "filter_test_support.h"
#include "filters/bzip2_blocks.h"
#include "filters/bzip2_parallel_decoder.h"
#include "filters/memory_stream.h"
#include "support/bzip2_reference.h"

namespace webmoat {
namespace {

using test::libbzip2_block;
using test::libbzip2_decompress;

// Every block of a small stream through one decoder, in order; false when one fails.
bool decode_each_block(const std::string& stream, std::string& text, std::size_t* blocks = nullptr) {
  std::uint64_t end = 0;
  const std::vector<std::uint64_t> starts = test::block_starts(stream, end);
  if (end == 0 || starts.empty()) return false;
  if (blocks != nullptr) *blocks = starts.size();
  Bzip2BlockDecoder decoder;
  text.clear();
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::string block;
    const std::uint64_t stop = i + 1 < starts.size() ? starts[i + 1] : end;
    if (!decoder.read(stream, starts[i], stop, static_cast<unsigned>(stream[3] - '0')) || !decoder.write(block)) {
      return false;
    }
    text += block;
  }
  return true;
}

std::string runs_of(const std::vector<std::size_t>& lengths) {
  std::string text;
  for (std::size_t i = 0; i < lengths.size(); ++i) text += std::string(lengths[i], static_cast<char>('a' + i % 3)) + 'z';
  return text;
}

std::string every_byte_value(std::size_t rounds) {
  std::string text;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (int b = 0; b < 256; ++b) text += static_cast<char>(b);
  }
  return text;
}

TEST(Bzip2BlockDecoder, GivesLibbzip2sBytesForEveryKindOfText) {
  const struct {
    const char* name;
    std::string text;
  } texts[] = {
      {"one byte", "x"},
      {"a few bytes", "hello, world"},
      {"a text that is one run of 4", std::string(4, 'r')},
      {"one run of 5", std::string(5, 'r')},
      {"one run of 255", std::string(255, 'r')},
      {"one run of 256", std::string(256, 'r')},
      {"one run of 259", std::string(259, 'r')},
      {"one run of 260", std::string(260, 'r')},
      {"runs of 1 to 8", runs_of({1, 2, 3, 4, 5, 6, 7, 8})},
      {"runs around 255", runs_of({253, 254, 255, 256, 257, 258, 259, 260, 261})},
      {"runs around 510", runs_of({509, 510, 511, 512, 513, 514, 515})},
      {"every byte value once", every_byte_value(1)},
      {"every byte value 2000 times", every_byte_value(2000)},
      {"URL text", test::database_text(12000)},
      {"random bytes", test::random_bytes(300000)},
      {"a million zeros", std::string(1000000, '\0')},
  };
  for (const auto& row : texts) {
    for (const int level : {1, 5, 9}) {
      SCOPED_TRACE(testing::Message() << row.name << ", block size " << level);
      const std::string stream = test::bzip2(row.text, level);
      std::string reference;
      ASSERT_TRUE(libbzip2_decompress(stream, reference));
      ASSERT_EQ(reference, row.text);
      std::string text;
      std::size_t blocks = 0;
      ASSERT_TRUE(decode_each_block(stream, text, &blocks));
      EXPECT_TRUE(text == row.text);
      if (blocks < 2) continue;
      MemoryStream out;
      ASSERT_TRUE(decode_bzip2_blocks(stream, out, {3}));
      EXPECT_TRUE(test::drain(out) == row.text);
    }
  }
}

// write_here() makes the very text write() makes, block by block through one decoder:
// behind the walked rows (a block walked on lanes), in their place (a small block), or in
// a buffer of its own where the text of long runs has no room in the rows' table; and a
// block whose CRC is wrong fails either way.
TEST(Bzip2BlockDecoder, TextMadeInItsOwnBuffersIsTheTextWritten) {
  std::vector<std::size_t> long_runs(30000, 255);
  const struct {
    const char* name;
    std::string text;
  } texts[] = {
      {"URL text, blocks walked on lanes", test::database_text(20000)},
      {"a small block", "example.com\t2\n"},
      {"runs of 255, too long to fit behind the rows", runs_of(long_runs)},
      {"a million zeros, a small block too long for the rows' table", std::string(1000000, '\0')},
  };
  for (const auto& row : texts) {
    SCOPED_TRACE(row.name);
    const std::string stream = test::bzip2(row.text, 1);
    std::uint64_t end = 0;
    const std::vector<std::uint64_t> starts = test::block_starts(stream, end);
    ASSERT_FALSE(starts.empty());
    Bzip2BlockDecoder written, here;
    std::string joined;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::uint64_t stop = i + 1 < starts.size() ? starts[i + 1] : end;
      std::string block;
      ASSERT_TRUE(written.read(stream, starts[i], stop, 1) && written.write(block));
      std::string_view view;
      ASSERT_TRUE(here.read(stream, starts[i], stop, 1));
      ASSERT_TRUE(here.write_here(view));
      EXPECT_TRUE(view == block) << "block " << i;
      EXPECT_FALSE(here.write_here(view)) << "a block is written once";
      joined += block;
    }
    EXPECT_TRUE(joined == row.text);
    // A flipped bit in the block's CRC.
    std::string damaged = stream;
    damaged[4 + 6] = static_cast<char>(damaged[4 + 6] ^ 1);
    const std::uint64_t stop = starts.size() > 1 ? starts[1] : end;
    std::string block;
    std::string_view view = "untouched";
    EXPECT_FALSE(written.read(damaged, starts[0], stop, 1) && written.write(block));
    EXPECT_FALSE(here.read(damaged, starts[0], stop, 1) && here.write_here(view));
    EXPECT_TRUE(view.empty());
  }
}

// --- Blocks made here, to say exactly what is wrong with them ----------------------

// The run-length code of a text, as libbzip2 reads it back: after four equal bytes a
// count; a block that ends on the fourth byte is left as it is here.
std::string undo_runs(const std::string& walked) {
  std::string text;
  int last = -1;
  int equal = 0;
  for (std::size_t i = 0; i < walked.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(walked[i]);
    text += static_cast<char>(byte);
    if (byte != last) {
      last = byte;
      equal = 1;
      continue;
    }
    if (++equal < 4 || i + 1 == walked.size()) continue;
    text.append(static_cast<unsigned char>(walked[++i]), static_cast<char>(byte));
    last = -1;
    equal = 0;
  }
  return text;
}

struct Craft {
  std::string walked;            // the block's bytes in text order (its run-length code)
  char block_size = '9';
  bool randomised = false;
  long origin = -1;              // -1: the right one
  bool no_bytes_in_use = false;  // the bitmap says none
  unsigned groups = 2;
  long selectors = -1;           // -1: as many as the symbols need
  bool bad_selector = false;     // the first selector names a table past the last
  bool use_second_table = false;
  std::vector<int> second_table;  // its code lengths; empty: a complete code
  bool unused_code = false;       // the first symbol is 9 one bits, no code of `incomplete` below
  std::uint32_t crc_xor = 0;
};

// A complete canonical code for `alphabet` symbols: lengths k and k + 1.
std::vector<int> complete_lengths(unsigned alphabet) {
  unsigned k = 0;
  while ((2u << k) <= alphabet) ++k;
  const unsigned longer = 2 * (alphabet - (1u << k));
  std::vector<int> lengths(alphabet, static_cast<int>(k));
  for (unsigned s = alphabet - longer; s < alphabet; ++s) lengths[s] = static_cast<int>(k + 1);
  return lengths;
}

std::vector<std::uint32_t> canonical_codes(const std::vector<int>& lengths) {
  std::vector<std::uint32_t> codes(lengths.size());
  std::uint32_t code = 0;
  for (int length = 1; length <= 32; ++length) {
    for (std::size_t s = 0; s < lengths.size(); ++s) {
      if (lengths[s] == length) codes[s] = code++;
    }
    code <<= 1;
  }
  return codes;
}

// The block's last column by sorting its rotations (small blocks), and the origin.
std::string last_column(const std::string& walked, std::uint32_t& origin) {
  const std::size_t n = walked.size();
  origin = 0;
  if (std::all_of(walked.begin(), walked.end(), [&](char c) { return c == walked[0]; })) return walked;
  std::vector<std::size_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = i;
  const std::string twice = walked + walked;
  std::stable_sort(rows.begin(), rows.end(),
                   [&](std::size_t a, std::size_t b) { return twice.compare(a, n, twice, b, n) < 0; });
  std::string last(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    if (rows[i] == 0) origin = static_cast<std::uint32_t>(i);
    last[i] = walked[(rows[i] + n - 1) % n];
  }
  return last;
}

// A stream of the one block `craft` describes; `end` gets the bit where its coded bits end.
std::string crafted_stream(const Craft& craft, std::uint64_t& end) {
  using bzip2_bits::Writer;
  std::uint32_t origin = 0;
  const std::string last = last_column(craft.walked, origin);
  bool used[256] = {};
  for (const char c : craft.walked) used[static_cast<unsigned char>(c)] = true;
  std::vector<unsigned char> order;
  for (int b = 0; b < 256; ++b) {
    if (used[b]) order.push_back(static_cast<unsigned char>(b));
  }
  const unsigned alphabet = static_cast<unsigned>(order.size()) + 2;
  // Move-to-front, zero runs as RUNA/RUNB (bijective base 2), end of block.
  std::vector<unsigned> symbols;
  std::size_t zeros = 0;
  const auto flush = [&] {
    for (; zeros > 0; zeros = (zeros - 1) / 2) symbols.push_back(zeros % 2 ? 0 : 1);
  };
  for (const char c : last) {
    const std::size_t at = std::find(order.begin(), order.end(), static_cast<unsigned char>(c)) - order.begin();
    if (at == 0) {
      ++zeros;
      continue;
    }
    flush();
    symbols.push_back(static_cast<unsigned>(at) + 1);
    order.erase(order.begin() + static_cast<long>(at));
    order.insert(order.begin(), static_cast<unsigned char>(c));
  }
  flush();
  symbols.push_back(alphabet - 1);

  const std::vector<int> first_table = complete_lengths(alphabet);
  const std::vector<int> second_table = craft.second_table.empty() ? first_table : craft.second_table;
  const std::vector<int>& lengths = craft.use_second_table ? second_table : first_table;
  const std::vector<std::uint32_t> codes = canonical_codes(lengths);

  std::string stream = std::string("BZh") + craft.block_size;
  Writer writer(stream);
  std::uint64_t bits = bzip2_bits::kHeaderBits;
  const auto put = [&](std::uint64_t value, unsigned count) {
    writer.put(value, count);
    bits += count;
  };
  put(bzip2_bits::kBlockMagic >> 24, 24);
  put(bzip2_bits::kBlockMagic & 0xFFFFFF, 24);
  const std::string text = undo_runs(craft.walked);
  const std::uint32_t crc = bzip2_crc(text.data(), text.size()) ^ craft.crc_xor;
  put(crc, 32);
  put(craft.randomised, 1);
  put(craft.origin >= 0 ? static_cast<std::uint32_t>(craft.origin) : origin, 24);
  std::uint32_t ranges = 0;
  for (int b = 0; b < 256; ++b) {
    if (used[b]) ranges |= 0x8000u >> (b / 16);
  }
  if (craft.no_bytes_in_use) ranges = 0;
  put(ranges, 16);
  for (int r = 0; r < 16; ++r) {
    if ((ranges & (0x8000u >> r)) == 0) continue;
    std::uint32_t in_range = 0;
    for (int i = 0; i < 16; ++i) {
      if (used[r * 16 + i]) in_range |= 0x8000u >> i;
    }
    put(in_range, 16);
  }
  put(craft.groups, 3);
  const std::size_t selectors = craft.selectors >= 0 ? static_cast<std::size_t>(craft.selectors)
                                                     : (symbols.size() + 49) / 50;
  put(selectors, 15);
  for (std::size_t i = 0; i < selectors; ++i) {
    // Move-to-front coded: a step to table 1 once, then "the same" (0) for the rest.
    const unsigned steps = craft.bad_selector && i == 0 ? craft.groups : craft.use_second_table && i == 0 ? 1 : 0;
    for (unsigned s = 0; s < steps; ++s) put(1, 1);
    put(0, 1);
  }
  for (unsigned t = 0; t < craft.groups; ++t) {
    const std::vector<int>& table = t == 1 ? second_table : first_table;
    int current = table[0];
    put(static_cast<std::uint32_t>(current) & 31, 5);
    for (const int length : table) {
      for (; current < length; ++current) put(2, 2);  // 10: one longer
      for (; current > length; --current) put(3, 2);  // 11: one shorter
      put(0, 1);
    }
  }
  if (craft.unused_code) put(0x1FF, 9);
  for (const unsigned symbol : symbols) put(codes[symbol], static_cast<unsigned>(lengths[symbol]));
  end = bits;
  put(bzip2_bits::kEndMagic >> 24, 24);
  put(bzip2_bits::kEndMagic & 0xFFFFFF, 24);
  put(crc, 32);
  writer.finish();
  return stream;
}

TEST(Bzip2BlockDecoder, CraftedBlocksGiveLibbzip2sResultOrFail) {
  const std::string long_walk = test::random_bytes(400, 3);  // more than 50 symbols
  const std::vector<int> incomplete(258, 9);  // 258 codes of 9 bits: about half of them unused
  struct Row {
    const char* name;
    Craft craft;
    int libbzip2;  // 1: decodes, 0: fails, -1: either
    bool decodes;
  };
  const auto with = [](std::string walked) {
    Craft craft;
    craft.walked = std::move(walked);
    return craft;
  };
  std::vector<Row> rows = {
      {"a plain block", with("abracadabra"), 1, true},
      {"a run and its count", with("xaaaa\x02y"), 1, true},
      {"a block that ends on a count", with(std::string("aaaa\0", 5)), 1, true},
      {"a count of 255", with("zbbbb\xff"), 1, true},
      {"every byte value", with(every_byte_value(1)), 1, true},
      {"four equal bytes and no count", with("xyaaaa"), 0, false},
  };
  const auto changed = [&](const char* name, std::string walked, auto change, int libbzip2, bool decodes) {
    Craft craft = with(std::move(walked));
    change(craft);
    rows.push_back({name, craft, libbzip2, decodes});
  };
  changed("a run of a whole block of size 1", std::string(100000, 'a'), [](Craft& c) { c.block_size = '1'; }, 1, true);
  changed("a run longer than the block", std::string(100001, 'a'), [](Craft& c) { c.block_size = '1'; }, 0, false);
  changed("the origin at the block's size", "abracadabra", [](Craft& c) { c.origin = 11; }, 0, false);
  changed("the origin at 2^24 - 1", "abracadabra", [](Craft& c) { c.origin = 0xFFFFFF; }, 0, false);
  changed("randomised", "abracadabra", [](Craft& c) { c.randomised = true; }, -1, false);
  changed("no byte in use", "abracadabra", [](Craft& c) { c.no_bytes_in_use = true; }, 0, false);
  changed("one table", "abracadabra", [](Craft& c) { c.groups = 1; }, 0, false);
  changed("seven tables", "abracadabra", [](Craft& c) { c.groups = 7; }, 0, false);
  changed("no selector", "abracadabra", [](Craft& c) { c.selectors = 0; }, 0, false);
  changed("too few selectors", long_walk, [](Craft& c) { c.selectors = 1; }, 0, false);
  changed("more selectors than 18,002", long_walk, [](Craft& c) { c.selectors = 18003; }, -1, false);
  changed("a selector past the last table", "abracadabra", [](Craft& c) { c.bad_selector = true; }, 0, false);
  changed("a code length of 21", "abracadabra", [](Craft& c) { c.second_table.assign(7, 3); c.second_table[6] = 21; }, 0, false);
  changed("a code length of 0", "abracadabra", [](Craft& c) { c.second_table.assign(7, 3); c.second_table[6] = 0; }, 0, false);
  changed("an incomplete code in use", every_byte_value(1), [&](Craft& c) {
    c.second_table = incomplete;
    c.use_second_table = true;
  }, 1, true);
  changed("bits that start no code of an incomplete one", every_byte_value(1), [&](Craft& c) {
    c.second_table = incomplete;
    c.use_second_table = true;
    c.unused_code = true;
  }, 0, false);
  changed("an over-full code in use", "abracadabra", [](Craft& c) {
    c.second_table.assign(7, 1);
    c.use_second_table = true;
  }, -1, false);
  changed("a wrong CRC", "abracadabra", [](Craft& c) { c.crc_xor = 1; }, 0, false);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint64_t end = 0;
    const std::string stream = crafted_stream(row.craft, end);
    std::string reference;
    const bool libbzip2 = libbzip2_decompress(stream, reference);
    if (row.libbzip2 >= 0) {
      EXPECT_EQ(libbzip2, row.libbzip2 == 1);
    }
    Bzip2BlockDecoder decoder;
    std::string text;
    const bool decoded = decoder.read(stream, 32, end, static_cast<unsigned>(row.craft.block_size - '0')) &&
                         decoder.write(text);
    EXPECT_EQ(decoded, row.decodes);
    if (decoded) {
      EXPECT_TRUE(libbzip2);
      EXPECT_TRUE(text == reference);
      EXPECT_TRUE(text == undo_runs(row.craft.walked));
    }
  }
}

// The one block of a small stream with each of its bits flipped in turn, from its CRC
// to its last bit: where the decoder gives bytes, libbzip2 gives the same.
TEST(Bzip2BlockDecoder, EveryFlippedBitGivesLibbzip2sBytesOrFails) {
  const std::string stream = test::bzip2(test::database_text(60) + std::string(300, 'q'), 1);
  std::uint64_t end = 0;
  const std::vector<std::uint64_t> starts = test::block_starts(stream, end);
  ASSERT_EQ(starts.size(), 1u);
  Bzip2BlockDecoder decoder;
  for (std::uint64_t bit = starts[0] + bzip2_bits::kMagicBits; bit < end; ++bit) {
    std::string damaged = stream;
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (0x80 >> (bit % 8)));
    std::string ours, reference;
    const bool reference_decodes = libbzip2_block(damaged, starts[0], end, reference);
    if (!decoder.read(damaged, starts[0], end, 1) || !decoder.write(ours)) continue;
    SCOPED_TRACE(bit);
    EXPECT_TRUE(reference_decodes);
    EXPECT_TRUE(ours == reference);
  }
  // The block's end must be where the caller says.
  std::string text;
  EXPECT_TRUE(decoder.read(stream, starts[0], end, 1) && decoder.write(text));
  EXPECT_FALSE(decoder.read(stream, starts[0], end - 1, 1));
  EXPECT_FALSE(decoder.read(stream, starts[0], end + 1, 1));
  EXPECT_FALSE(decoder.read(stream.substr(0, static_cast<std::size_t>(end / 8)), starts[0], end, 1));
  EXPECT_FALSE(decoder.write(text));  // nothing read
}

// Whole streams of several blocks, damaged: decode_bzip2_blocks gives libbzip2's text
// or declines, whatever the damage.
TEST(Bzip2BlockDecoder, DamagedStreamsGiveLibbzip2sTextOrDecline) {
  const std::string text = test::database_text(7000);
  const std::string stream = test::bzip2(text, 1);
  std::uint64_t end = 0;
  ASSERT_GE(test::block_starts(stream, end).size(), 2u);
  const auto check = [&](const std::string& damaged) {
    std::string reference;
    const bool reference_decodes = libbzip2_decompress(damaged, reference);
    MemoryStream out;
    if (!decode_bzip2_blocks(damaged, out, {2})) return false;
    EXPECT_TRUE(reference_decodes);
    EXPECT_TRUE(test::drain(out) == reference);
    return true;
  };
  EXPECT_TRUE(check(stream));
  // About 400 flips, spread over every part of every block and the trailer.
  for (std::uint64_t bit = 32; bit < 8 * stream.size(); bit += 8 * stream.size() / 400 | 1) {
    SCOPED_TRACE(testing::Message() << "bit " << bit);
    std::string damaged = stream;
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (0x80 >> (bit % 8)));
    check(damaged);
  }
  for (std::size_t cut = 1; cut < stream.size(); cut += stream.size() / 23 + 1) {
    SCOPED_TRACE(testing::Message() << "cut to " << cut);
    EXPECT_FALSE(check(stream.substr(0, cut)));
  }
}

}  // namespace
}  // namespace webmoat
