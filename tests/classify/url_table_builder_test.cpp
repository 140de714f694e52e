// The builder takes a text up in pieces or in a decoder's numbered blocks, on several
// threads, and its table must answer exactly as the text says: the last line of a key
// wins wherever its lines were coded, and lines that span pieces are whole again.
#include "classify/url_table_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "table_answers.h"

namespace webmoat {
namespace {

// A table built while its text arrives (begun for far fewer lines than the text holds,
// so that it grows several times) answers as one built from the whole text; given
// pieces other than the bytes it saw, finish() refuses them.
TEST(UrlTableBuilder, BuiltWhileTheTextArrivesEqualsBuiltAtOnce) {
  std::string text;
  for (int i = 0; i < 30000; ++i) {
    text += "host" + std::to_string(i % 20000) + ".example/\t" + std::to_string(2 + i % 3) + "\n";
  }
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += 70001) pieces.push_back(text.substr(at, 70001));
  std::size_t whole_accepted = 0;
  const UrlTable whole = UrlTableBuilder::build({text}, whole_accepted);

  UrlTableBuilder arriving(10);
  for (const std::string& piece : pieces) arriving.add(piece);
  std::vector<std::string> copies = pieces;  // the same bytes in other buffers
  std::size_t accepted = 0;
  EXPECT_FALSE(arriving.finish(std::move(copies), accepted).has_value());
  EXPECT_EQ(copies.size(), pieces.size()) << "refused pieces are left as they were";
  std::optional<UrlTable> table = arriving.finish(std::move(pieces), accepted);
  ASSERT_TRUE(table.has_value());
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(accepted, whole_accepted);
  EXPECT_EQ(table->size(), 20000u);
  for (int i = 0; i < 20001; ++i) {
    const std::string key = "host" + std::to_string(i) + ".example/";
    std::int32_t expected = 0, got = 0;
    ASSERT_EQ(table->find(key, got), whole.find(key, expected)) << key;
    EXPECT_EQ(got, expected) << key;
  }
}

// Building on the side of a decoder, a line that spans pieces is copied only up to the
// limit; past it the build gives up instead of copying an unbounded line: add() throws,
// join() keeps the failure, takes nothing more, and no table comes of it.
TEST(UrlTableBuilder, LineSpanningPiecesHasALimit) {
  {
    UrlTableBuilder builder(4, 100);
    builder.add("a\t2\n" + std::string(60, 'x'));
    EXPECT_THROW(builder.add(std::string(60, 'y')), std::length_error);
  }
  UrlTableBuilder builder(4, 100);
  const std::string first = "a\t2\n" + std::string(60, 'x');
  const std::string second(60, 'y');
  EXPECT_TRUE(builder.take(first, 0, 3));
  builder.join(std::string_view(), 0, 3);
  EXPECT_FALSE(builder.failed());
  builder.join(second, 1, 3);
  EXPECT_TRUE(builder.failed());
  EXPECT_FALSE(builder.take("b\t3\n", 2, 3));
  std::size_t accepted = 0;
  EXPECT_THROW(builder.finish(accepted), std::bad_alloc);
}

// A text with no acceptable line gives a table that answers nothing, as does a table
// made empty.
TEST(UrlTableBuilder, TextWithoutEntriesAnswersNothing) {
  for (const char* text : {"", "no tab here\n", "a.example\t9\n"}) {
    SCOPED_TRACE(text);
    std::size_t accepted = 1;
    const UrlTable table = UrlTableBuilder::build({std::string(text)}, accepted);
    EXPECT_EQ(accepted, 0u);
    EXPECT_EQ(table.size(), 0u);
    expect_answers(table, {}, {"a.example", "", "no tab here"});
  }
  expect_answers(UrlTable(), {}, {"a.example", ""});
}

// Tasks shared out to three threads, as the library's block coders share them.
bool on_three_threads(std::size_t count, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) {
        try {
          task(i);
        } catch (...) {
          failed = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return !failed;
}

// A text taken up in blocks as a decoder's threads take them (each block's inner lines
// on some thread, in any order, the model from the first block, blocks whose thread
// came before the model declined and coded in order instead; the lines that span blocks
// in order), or given whole to the build that codes it on threads, answers as the text
// does: a key's last line wins although its lines lie in blocks coded on other threads
// in the other order, a line spans blocks, a block lies inside one line, and the last
// line has no line feed.
TEST(UrlTableBuilder, TextTakenUpOnSeveralThreadsAnswersAsTheText) {
  std::vector<std::pair<std::string, int>> lines;
  std::mt19937 random(11);
  for (std::size_t i = 0; i < 3000; ++i) {
    const std::string key = "d" + std::to_string(random() % 1200) + ".example/" + std::string(random() % 4, 'p');
    lines.push_back({key, static_cast<int>(2 + random() % 3)});
  }
  lines.push_back({"long.example/" + std::string(5000, 'q'), 3});
  lines.push_back({"d7.example/", 4});
  Expected expected;
  for (const auto& [key, verdict] : lines) expected[key] = verdict;
  std::string text = text_of(lines);
  text += "last.example\t2";  // no line feed
  expected["last.example"] = 2;
  const std::vector<std::string> absent = {"d7.example", "long.example/", "last.example\t2", "d1201.example/"};

  for (const std::size_t block_size : {13u, 256u, 4096u, 70000u}) {
    SCOPED_TRACE(testing::Message() << "blocks of " << block_size);
    std::vector<std::string_view> blocks;
    for (std::size_t at = 0; at < text.size(); at += block_size) blocks.push_back(std::string_view(text).substr(at, block_size));
    UrlTableBuilder builder(lines.size());
    std::vector<char> declined(blocks.size(), 0);
    // Each thread takes every third block from the end, the first thread block 0 last.
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = blocks.size(); i-- > 0;) {
          if (i % 3 != t) continue;
          declined[i] = !builder.take(blocks[i], i, blocks.size());
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    // A caller may let a block go once take() took it: the odd ones join without it.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const bool let_go = !declined[i] && i % 2 == 1;
      builder.join(let_go ? std::string_view() : blocks[i], i, blocks.size());
    }
    ASSERT_FALSE(builder.failed());
    std::size_t accepted = 0;
    const UrlTable table = builder.finish(accepted, on_three_threads);
    EXPECT_EQ(accepted, lines.size() + 1);
    EXPECT_EQ(table.size(), expected.size());
    expect_answers(table, expected, absent);
    if (block_size == 13u) {
      EXPECT_GT(std::count(declined.begin(), declined.end(), 1), 0) << "no block came before the model";
    }

    std::vector<std::string_view> views;
    for (std::size_t at = 0; at < text.size(); at += block_size * 3) views.push_back(std::string_view(text).substr(at, block_size * 3));
    std::size_t whole_accepted = 0;
    const UrlTable whole = UrlTableBuilder::build(views, on_three_threads, whole_accepted);
    EXPECT_EQ(whole_accepted, lines.size() + 1);
    EXPECT_EQ(whole.size(), expected.size());
    expect_answers(whole, expected, absent);
  }
}

// The coding threads move their keys into the staging a slice at a time, several
// slices of one block of text into one area, between other threads' slices; the
// staging grows chunk by chunk, and a key can lie across two chunks. Built from blocks
// coded on three threads, the table answers as the text does: the last line of a key
// wins wherever its slices went, keys whose code is about a slice long or longer go in
// whole, and a key longer than a chunk reads back whole.
TEST(UrlTableBuilder, StagingInSlicesAndChunksAnswersAsTheText) {
  std::mt19937 random(23);
  std::vector<std::pair<std::string, int>> lines;
  const auto random_key = [&random](std::size_t length) {
    std::string key(length, 'x');
    for (char& c : key) c = static_cast<char>(0x21 + random() % 0x5E);  // no TAB, LF or NUL
    return key;
  };
  for (std::size_t i = 0; i < 80000; ++i) {
    lines.push_back({"k" + std::to_string(random() % 30000) + ".example/" + std::string(random() % 3, 'p'),
                     static_cast<int>(2 + random() % 3)});
    if (i % 20000 == 7) {
      for (const std::size_t length : {4000u, 4096u, 5000u, 9000u}) lines.push_back({random_key(length), 2 + i % 3});
    }
  }
  const std::string longest = random_key(3u << 20);
  lines.insert(lines.begin() + 40000, {longest, 4});
  Expected expected;
  for (const auto& [key, verdict] : lines) expected[key] = verdict;
  const std::string text = text_of(lines);
  std::string near = longest;
  near[near.size() / 2] = near[near.size() / 2] == 'a' ? 'b' : 'a';
  const std::vector<std::string> absent = {near, longest.substr(0, longest.size() - 1), "k30000.example/"};

  std::size_t accepted = 0;
  const UrlTable table = UrlTableBuilder::build({std::string_view(text)}, on_three_threads, accepted);
  EXPECT_EQ(accepted, lines.size());
  EXPECT_EQ(table.size(), expected.size());
  expect_answers(table, expected, absent);
}

}  // namespace
}  // namespace webmoat
