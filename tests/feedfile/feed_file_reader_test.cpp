// The reader's short way for a feed of some size: decrypted in pages of its own, which
// go back to the system while the blocks decode, and the serial chain reading the file
// afresh wherever that way declines, because the bytes it would need are gone. Either
// way the file's digest is taken as it is read.
#include "feedfile/feed_file_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classify/url_database.h"
#include "core/files.h"
#include "support/feed_file_builder.h"
#include "support/feed_text.h"
#include "support/temp_folder.h"

namespace webmoat {
namespace {

using test::bzip2_of;
using test::encrypted;

// Bytes whose block, coded, holds the 48-bit block magic by chance. After its CRC a
// block codes one bit (randomised), 24 (the origin pointer), then 16 bits naming the
// used groups of 16 byte values and 16 for each used group naming its used values.
// Groups 2, 3, 7, 9 and 15 (0x3141), group 2's values 0x5926 and group 3's 0x5359 spell
// the magic 0x314159265359. No byte repeats at once, so the first-stage run-length code
// adds no other values.
std::string bytes_that_spell_a_block_magic(std::size_t count) {
  const unsigned char values[] = {0x21, 0x23, 0x24, 0x27, 0x2A, 0x2D, 0x2E,  // group 2: 0101 1001 0010 0110
                                  0x31, 0x33, 0x36, 0x37, 0x39, 0x3B, 0x3C, 0x3F,  // group 3: 0101 0011 0101 1001
                                  0x70, 0x95, 0xF3};  // one of each of groups 7, 9 and 15
  std::string bytes(count, '\0');
  std::uint32_t state = 5;
  std::size_t last = 0;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    std::size_t pick = (state >> 16) % sizeof values;
    if (pick == last) pick = (pick + 1) % sizeof values;
    byte = static_cast<char>(values[pick]);
    last = pick;
  }
  return bytes;
}

TEST(FeedFileReader, ReturnsPagesWhileDecodingAndReadsAgainWhereThatDeclines) {
  const std::string text = test::database_text(60000);
  const std::string plain = bzip2_of(text);
  std::string damaged = plain;
  damaged[damaged.size() * 3 / 5] ^= 0x10;  // inside a later block's coded bits
  const std::string magic_text = text + bytes_that_spell_a_block_magic(1200000) + text.substr(0, 1000);
  struct Row {
    const char* name;
    std::string compressed;
    std::string expected_text;  // empty: the read fails with 5
    bool pages_go;              // the shorter way was taken and returned pages
  };
  const Row rows[] = {
      {"a feed of many blocks", plain, text, true},
      // The split block's halves fold into another combined CRC: declined before decoding.
      {"a block magic inside a block: the chain reads it", bzip2_of(magic_text), magic_text, false},
      // Declined once earlier blocks' pages are gone: the chain reads the file again
      // (reading the returned pages would fault) and gives its own error.
      {"a damaged later block: the chain's own error", damaged, "", true},
      {"a small feed: the chain alone", bzip2_of(text.substr(0, 20000)), text.substr(0, 20000), false},
  };
  test::TempFolder folder;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::wstring path = folder.path() + L"\\feed.db";
    ASSERT_TRUE(test::write_file(path, encrypted(row.compressed)));
    FeedFileReader reader;
    const Status result = reader.read(path, nullptr);
    EXPECT_EQ(result.code(), row.expected_text.empty() ? WEBMOAT_ERROR_DATA : WEBMOAT_OK);
    if (row.pages_go) {
      EXPECT_GT(reader.pages_returned(), 0u);
    } else {
      EXPECT_EQ(reader.pages_returned(), 0u);
    }
    if (!result.is_ok()) {
      EXPECT_FALSE(result.reason().empty());
      continue;
    }
    std::string read;
    for (const std::string& piece : reader.text()) read += piece;
    EXPECT_EQ(read, row.expected_text);
    EXPECT_EQ(reader.text_size(), row.expected_text.size());
    // Taken on the way, by whichever way read the text: the digest of the whole file.
    std::string digest;
    ASSERT_EQ(digest_file(path, digest), WEBMOAT_OK);
    EXPECT_EQ(reader.file_digest(), digest);
  }
}

// Building the table on the way, the reader lets each block go once the table has taken
// it up, so it holds no text afterwards. A line too long to copy across blocks makes the
// table give up on the way; the blocks before it are gone by then, and the reader reads
// the file again, with a fresh sink, and the table is built from that text.
TEST(FeedFileReader, BuildsTheTableFromBlocksItLetsGo) {
  const std::string text = test::database_text(60000);
  std::string long_key = "long.example/";  // letters that no run-length code shortens: it spans blocks
  for (std::uint32_t state = 1; long_key.size() < 1500000;) {
    state = state * 1103515245u + 12345u;
    long_key.push_back(static_cast<char>('a' + (state >> 16) % 26));
  }
  const std::string with_long_line = text + long_key + "\t3\n" + test::database_text(20000, 2);
  struct Row {
    const char* name;
    std::string text;
    bool long_line;  // the table gave up on the way: the chain read the file again
  };
  const Row rows[] = {
      {"a feed of many blocks", text, false},
      {"a line longer than the table copies", with_long_line, true},
  };
  test::TempFolder folder;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::wstring path = folder.path() + L"\\feed.db";
    ASSERT_TRUE(test::write_file(path, encrypted(bzip2_of(row.text))));
    UrlDatabase database;
    const test::FeedLoad loaded = test::load_feed_file(path, database);
    ASSERT_EQ(loaded.read, WEBMOAT_OK);
    EXPECT_GT(loaded.pages_returned, 0u);
    ASSERT_EQ(loaded.load, WEBMOAT_OK);
    EXPECT_EQ(loaded.text_kept, row.long_line);
    UrlDatabase expected;
    ASSERT_EQ(expected.load_from_text(row.text), WEBMOAT_OK);
    std::size_t checked = 0;
    for (std::size_t at = 0; at < row.text.size(); at = row.text.find('\n', at) + 1) {
      const std::string key = row.text.substr(at, row.text.find('\t', at) - at);
      std::int32_t got = 0, want = 0;
      const std::wstring wide(key.begin(), key.end());
      ASSERT_EQ(database.find_verdict(wide, got), expected.find_verdict(wide, want)) << key.substr(0, 40);
      ASSERT_EQ(got, want) << key.substr(0, 40);
      if (++checked == 3000) at = row.text.size() * 9 / 10;  // the front and the back
    }
    std::int32_t verdict = 0;
    EXPECT_EQ(database.find_verdict(std::wstring(long_key.begin(), long_key.end()), verdict),
              row.long_line ? WEBMOAT_OK : WEBMOAT_ERROR_NOT_FOUND);
  }
}

}  // namespace
}  // namespace webmoat
