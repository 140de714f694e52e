// The table keeps only coded keys: answers must stay exact wherever the coding or the
// layout has a corner (equal hashes, a group that spills into the next, the last group,
// keys whose code is longer than a slot's length byte, probes of bytes the text never
// had).
#include "classify/url_table.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "classify/key_coder.h"
#include "classify/key_hash.h"
#include "classify/url_table_builder.h"
#include "table_answers.h"

namespace webmoat {
namespace {

// Keys of equal hash lie side by side after the sort: each keeps its own verdict, a key
// given again takes its last line's, and a third key of that hash is absent.
TEST(UrlTable, KeysOfEqualHashStayApart) {
  std::unordered_map<std::uint32_t, std::string> seen;
  std::vector<std::pair<std::string, std::string>> pairs;
  std::mt19937 random(3);
  for (std::uint32_t i = 0; pairs.size() < 3 && i < 1000000; ++i) {
    std::string key = "h";
    for (int j = 0; j < 10; ++j) key.push_back(static_cast<char>('a' + random() % 26));
    key += ".example";
    const auto [at, fresh] = seen.emplace(hash_key(key), key);
    if (!fresh && at->second != key) pairs.emplace_back(at->second, key);
  }
  ASSERT_EQ(pairs.size(), 3u) << "no keys of equal hash found";
  std::vector<std::pair<std::string, int>> lines;
  Expected expected;
  for (std::size_t i = 0; i < 2; ++i) {
    lines.push_back({pairs[i].first, 2});
    lines.push_back({pairs[i].second, 3});
    lines.push_back({"filler" + std::to_string(i) + ".example", 4});
    lines.push_back({pairs[i].first, 4});  // the later line wins
    expected[pairs[i].first] = 4;
    expected[pairs[i].second] = 3;
    expected["filler" + std::to_string(i) + ".example"] = 4;
  }
  lines.push_back({pairs[2].first, 2});  // of the third pair, only one key is there
  expected[pairs[2].first] = 2;
  std::size_t accepted = 0;
  const UrlTable table = UrlTableBuilder::build({text_of(lines)}, accepted);
  EXPECT_EQ(accepted, lines.size());
  EXPECT_EQ(table.size(), expected.size());
  expect_answers(table, expected, {pairs[2].second});
}

// Tables of every size up to a few hundred keys: the home groups of some fill up and
// spill into the next, the last one's too (into a group past the home groups). Each is
// built as a text that arrives in pieces the caller lets go after adding them.
TEST(UrlTable, EveryKeyAnswersAtEverySize) {
  for (std::size_t count = 1; count <= 400; ++count) {
    SCOPED_TRACE(testing::Message() << count << " keys");
    std::vector<std::pair<std::string, int>> lines;
    Expected expected;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string key = "k" + std::to_string(i * 7919 % 100003) + ".example/p/";
      lines.push_back({key, static_cast<int>(2 + i % 3)});
      expected[key] = static_cast<int>(2 + i % 3);
    }
    const std::string text = text_of(lines);
    UrlTableBuilder builder(count / 3);
    for (std::size_t at = 0; at < text.size(); at += 97) {
      std::string piece = text.substr(at, 97);
      builder.add(piece);
    }  // each piece goes here, once added
    std::size_t accepted = 0;
    const UrlTable table = builder.finish(accepted);
    ASSERT_EQ(accepted, count);
    expect_answers(table, expected, {"k1.example/p", "k1.example/p//", "", "example/p/"});
    if (testing::Test::HasFailure()) return;
  }
}

// Keys whose hashes all lie in the top sixteenth all have the last home group: they fill
// it and the groups past it, up to a last one that is full exactly when the count is a
// multiple of a group's 24 slots. Absent keys of such hashes probe through all of them.
TEST(UrlTable, KeysPastTheLastHomeGroup) {
  std::vector<std::string> high, absent;
  for (std::uint32_t i = 0; high.size() < 100 || absent.size() < 20; ++i) {
    const std::string key = "top" + std::to_string(i) + ".example";
    if (hash_key(key) < 0xF0000000u) continue;
    (high.size() < 100 ? high : absent).push_back(key);
  }
  for (const std::size_t count : {24u, 48u, 96u, 100u}) {
    SCOPED_TRACE(testing::Message() << count << " keys");
    std::vector<std::pair<std::string, int>> lines;
    Expected expected;
    for (std::size_t i = 0; i < count; ++i) {
      lines.push_back({high[i], static_cast<int>(2 + i % 3)});
      expected[high[i]] = static_cast<int>(2 + i % 3);
    }
    std::size_t accepted = 0;
    const UrlTable table = UrlTableBuilder::build({text_of(lines)}, accepted);
    ASSERT_EQ(accepted, count);
    expect_answers(table, expected, absent);
  }
}

// Keys whose code passes 254 bytes keep their length in the block in front of them; a
// probe of a key behind such a one in the same group skips it by that length. Bytes
// the text never had (NUL, TAB, 0xFF, high bytes) code all the same and are absent.
TEST(UrlTable, LongKeysAndStrangeBytes) {
  std::mt19937 random(7);
  std::vector<std::pair<std::string, int>> lines;
  Expected expected;
  std::vector<std::string> absent = {std::string("a\0b", 3), "a\tb", "\xFF", std::string(1, '\0')};
  for (std::size_t length : {300u, 1000u, 5000u, 70000u, 254u, 255u}) {
    std::string key(length, 'x');
    for (char& c : key) c = static_cast<char>(0x21 + random() % 0x5E);  // no TAB, LF or NUL
    lines.push_back({key, static_cast<int>(2 + length % 3)});
    expected[key] = static_cast<int>(2 + length % 3);
    std::string near = key;
    near.back() = near.back() == 'a' ? 'b' : 'a';
    absent.push_back(near);
    absent.push_back(key + "a");
    absent.push_back(key.substr(0, key.size() - 1));
  }
  for (int i = 0; i < 6; ++i) {
    const std::string key = "short" + std::to_string(i) + ".example\x80\xFE";
    lines.push_back({key, 2 + i % 3});
    expected[key] = 2 + i % 3;
  }
  std::size_t accepted = 0;
  const UrlTable table = UrlTableBuilder::build({text_of(lines)}, accepted);
  EXPECT_EQ(table.size(), expected.size());
  expect_answers(table, expected, absent);
}

// A probe is coded once and compared with a slot's key only where the tag matches and
// the coded lengths are equal, a word at a time. Probes that share a stored key's tag
// and area (so its group) and differ from it in one byte anywhere, the last byte
// included, or by a byte more or less, are absent; so is a probe of bytes the text never
// had, coded past a slot's length byte although it is short. Stored keys of every
// length about the coded form kept on the stack answer, as the text says.
TEST(UrlTable, ProbesBesideAStoredKeyAreAbsent) {
  std::vector<std::pair<std::string, int>> lines;
  Expected expected;
  std::vector<std::size_t> lengths;
  for (std::size_t length = 1; length <= 80; ++length) lengths.push_back(length);
  for (std::size_t length = 250; length <= 262; ++length) lengths.push_back(length);
  for (const std::size_t length : lengths) {
    std::string key;
    for (std::size_t i = 0; i < length; ++i) key.push_back("shop-7.example/a"[(i * 5 + length) % 16]);
    lines.push_back({key, static_cast<int>(2 + length % 3)});
    expected[key] = static_cast<int>(2 + length % 3);
  }
  std::string rare;  // bytes the text has not: each codes to more than two bytes' worth
  for (int i = 0; i < 200; ++i) rare.push_back(static_cast<char>(0x80 + (i * 29) % 0x7F));
  lines.push_back({rare, 4});
  expected[rare] = 4;
  const Expected probed = expected;
  for (std::size_t i = 0; i < 2000; ++i) {  // a text of few bytes, which lengthens the others' codes
    std::string filler(50, 'e');
    for (std::size_t bit = 0; bit < 11; ++bit) filler.push_back((i >> bit) & 1 ? 'f' : 'e');
    lines.push_back({filler, 3});
    expected[filler] = 3;
  }
  const std::string text = text_of(lines);
  {
    KeyCoder coder;  // as the table takes its model: from the text, for as many keys
    coder.train({text});
    std::string coded;
    coder.encode(rare, coded);
    ASSERT_GE(coded.size(), 255u) << "the rare key's code fits a slot's length byte";
  }
  const auto same_group = [&expected](const std::string& probe, std::uint32_t hash) {
    const std::uint32_t other = hash_key(probe);
    return (other >> 28) == (hash >> 28) && (other & 0xFF) == (hash & 0xFF) && expected.count(probe) == 0;
  };
  std::vector<std::string> absent;
  std::size_t last_byte = 0;
  for (const auto& [key, verdict] : probed) {
    const std::uint32_t hash = hash_key(key);
    for (std::size_t at = 0; at < key.size(); ++at) {
      std::string near = key;
      for (int b = 1; b < 256; ++b) {
        near[at] = static_cast<char>(key[at] ^ b);
        if (!same_group(near, hash)) continue;
        absent.push_back(near);
        last_byte += at + 1 == key.size();
      }
    }
    if (key.size() >= 2) {  // the last two bytes, which code into the last coded bytes
      std::string near = key;
      for (int b = 0; b < 65536; ++b) {
        near[key.size() - 2] = static_cast<char>(b >> 8);
        near[key.size() - 1] = static_cast<char>(b);
        if (same_group(near, hash)) absent.push_back(near), last_byte += near[key.size() - 2] == key[key.size() - 2];
      }
    }
    for (int b = 0; b < 256; ++b) {
      const std::string longer = key + static_cast<char>(b);
      if (same_group(longer, hash)) absent.push_back(longer);
    }
    const std::string shorter = key.substr(0, key.size() - 1);
    if (same_group(shorter, hash)) absent.push_back(shorter);
  }
  ASSERT_GT(absent.size(), 300u);
  ASSERT_GT(last_byte, 5u) << "no probe differs in the last byte alone";
  std::size_t accepted = 0;
  const UrlTable table = UrlTableBuilder::build({text}, accepted);
  ASSERT_EQ(accepted, lines.size());
  expect_answers(table, expected, absent);
}

}  // namespace
}  // namespace webmoat
