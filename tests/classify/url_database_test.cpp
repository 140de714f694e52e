#include "classify/url_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "classify/database_text.h"

namespace webmoat {
namespace {

struct LineCase {
  const char* name;
  std::string line;
  bool accepted;
  std::string key;
  std::int32_t verdict;
};

TEST(DatabaseText, LineGrammar) {
  const LineCase cases[] = {
      {"plain", "a.example\t2", true, "a.example", 2},
      {"value trimmed of spaces and CR", "b.example\t 3 \r", true, "b.example", 3},
      {"third field ignored", "c.example/path/\t4\tany text", true, "c.example/path/", 4},
      {"leading space kept in key", " d.example\t2", true, " d.example", 2},
      {"verdict 1 refused", "e.example\t1", false, "", 0},
      {"verdict 02 refused", "e.example\t02", false, "", 0},
      {"verdict 2.0 refused", "e.example\t2.0", false, "", 0},
      {"two numbers refused", "e.example\t2 3", false, "", 0},
      {"no TAB", "f.example", false, "", 0},
      {"empty value", "f.example\t", false, "", 0},
      {"empty value field", "f.example\t\t2", false, "", 0},
      {"blank value", "f.example\t \r", false, "", 0},
      {"empty line", "", false, "", 0},
      {"empty key", "\t2", true, "", 2},
      {"NUL ends the line", std::string("g.example\t3\0x", 13), true, "g.example", 3},
      {"NUL before the TAB", std::string("g.ex\0ample\t3", 12), false, "", 0},
      {"vertical tab is no blank", "h.example\t2\v", false, "", 0},
  };
  for (const LineCase& row : cases) {
    SCOPED_TRACE(row.name);
    std::string_view key = "untouched";
    std::int32_t verdict = -1;
    EXPECT_EQ(parse_entry(row.line, key, verdict), row.accepted);
    if (row.accepted) {
      EXPECT_EQ(key, row.key);
      EXPECT_EQ(verdict, row.verdict);
    } else {
      EXPECT_EQ(key, "untouched");
    }
  }
}

TEST(DatabaseText, TrimBlanks) {
  EXPECT_EQ(trim_blanks(" \t\r\n2 \r\n"), "2");
  EXPECT_EQ(trim_blanks(" \t "), "");
  EXPECT_EQ(trim_blanks(""), "");
  EXPECT_EQ(trim_blanks("\f2"), "\f2");
}

std::int32_t probe(UrlDatabase& db, const wchar_t* key) {
  std::int32_t verdict = -1;
  const Result result = db.find_verdict(key, verdict);
  if (result == WEBMOAT_ERROR_NOT_FOUND) {
    EXPECT_EQ(verdict, -1);
    return 0;
  }
  EXPECT_EQ(result, WEBMOAT_OK);
  return verdict;
}

TEST(UrlDatabase, LoadsAndProbes) {
  UrlDatabase db;
  EXPECT_FALSE(db.loaded());
  const std::string text =
      "a.example\t2\n"
      " d.example\t2\n"
      "f.example\n"
      "\n"
      "A.example\t3\n"
      "\t2\n"
      "a.example\t4\n"
      "last.example\t3";  // no final LF
  ASSERT_EQ(db.load_from_text(text), WEBMOAT_OK);
  EXPECT_TRUE(db.loaded());
  EXPECT_EQ(probe(db, L"a.example"), 4);  // the later line wins
  EXPECT_EQ(probe(db, L"A.example"), 3);  // keys are case-sensitive
  EXPECT_EQ(probe(db, L"d.example"), 0);
  EXPECT_EQ(probe(db, L" d.example"), 2);
  EXPECT_EQ(probe(db, L"f.example"), 0);
  EXPECT_EQ(probe(db, L""), 2);
  EXPECT_EQ(probe(db, L"last.example"), 3);
}

TEST(UrlDatabase, CrLfLoadsLikeLf) {
  UrlDatabase lf, crlf;
  ASSERT_EQ(lf.load_from_text("a.example\t2\nb.example/x/\t3\n"), WEBMOAT_OK);
  ASSERT_EQ(crlf.load_from_text("a.example\t2\r\nb.example/x/\t3\r\n"), WEBMOAT_OK);
  for (const wchar_t* key : {L"a.example", L"b.example/x/", L"a.example\r"}) {
    SCOPED_TRACE(testing::Message() << key);
    EXPECT_EQ(probe(lf, key), probe(crlf, key));
  }
}

TEST(UrlDatabase, RejectedLoadKeepsPreviousState) {
  UrlDatabase db;
  EXPECT_EQ(db.load_from_text(""), WEBMOAT_ERROR_DATA);
  EXPECT_EQ(db.load_from_text("no tab\nx\t9\n\n"), WEBMOAT_ERROR_DATA);
  EXPECT_FALSE(db.loaded());

  ASSERT_EQ(db.load_from_text("a.example\t2\n"), WEBMOAT_OK);
  EXPECT_EQ(db.load_from_text("only junk\n"), WEBMOAT_ERROR_DATA);
  EXPECT_TRUE(db.loaded());
  EXPECT_EQ(probe(db, L"a.example"), 2);
}

TEST(UrlDatabase, ReloadReplacesWholeTable) {
  UrlDatabase db;
  ASSERT_EQ(db.load_from_text("old.example\t2\nboth.example\t2\n"), WEBMOAT_OK);
  ASSERT_EQ(db.load_from_text("new.example\t3\nboth.example\t4\n"), WEBMOAT_OK);
  EXPECT_EQ(probe(db, L"old.example"), 0);
  EXPECT_EQ(probe(db, L"new.example"), 3);
  EXPECT_EQ(probe(db, L"both.example"), 4);
}

TEST(UrlDatabase, ManyEntriesAndCollidingShapes) {
  std::string text;
  for (int i = 0; i < 50000; ++i) {
    text += "host" + std::to_string(i) + ".example/p/\t" + std::to_string(2 + i % 3) + "\n";
  }
  UrlDatabase db;
  ASSERT_EQ(db.load_from_text(text), WEBMOAT_OK);
  for (int i = 0; i < 50000; i += 997) {
    const std::wstring key = L"host" + std::to_wstring(i) + L".example/p/";
    EXPECT_EQ(probe(db, key.c_str()), 2 + i % 3);
  }
  EXPECT_EQ(probe(db, L"host50000.example/p/"), 0);
  EXPECT_EQ(probe(db, L"host1.example/p"), 0);
}

// A probe compares whole keys: never a stored key's prefix, never past the TAB that
// ends a key in the text the table keeps.
TEST(UrlDatabase, ProbesMatchWholeKeysOnly) {
  UrlDatabase db;
  ASSERT_EQ(db.load_from_text("a.example\t2\na.example/x/\t3\nb\t4"), WEBMOAT_OK);
  for (const wchar_t* absent : {L"a.exampl", L"a.example/", L"a.example\t2", L"a.example\t2\na.example/x/", L"b\t",
                                L"b\t4", L"bb"}) {
    SCOPED_TRACE(testing::Message() << absent);
    EXPECT_EQ(probe(db, absent), 0);
  }
  EXPECT_EQ(probe(db, L"a.example/x/"), 3);
  EXPECT_EQ(probe(db, L"b"), 4);
}

// A text handed over in pieces (a filter's output) loads exactly as the same text in
// one block, wherever the pieces split it: inside a key, at a TAB, CR or NUL, at a line
// feed, with empty pieces, a line spanning several pieces and no final LF.
TEST(UrlDatabase, PiecewiseLoadEqualsWholeLoad) {
  using namespace std::string_literals;  // the text holds NUL bytes
  const std::string text = "a.example\t2\n b.example\t 3 \r\nc.example/p/\t4\tx\nbad\nd\t9\n\n\t2\ne.exa\0mple\t3\n"s +
                           "f.example\t3\0junk\na.example\t4\nlong.example/"s + std::string(300, 'q') +
                           "/\t3\nlast.example\t2";
  const std::vector<std::wstring> keys = {L"a.example", L" b.example", L"c.example/p/", L"bad", L"d", L"",
                                          L"e.exa", L"f.example", L"long.example/" + std::wstring(300, L'q') + L"/",
                                          L"last.example", L"last.exampl", L"c.example/p/\t4"};
  UrlDatabase whole;
  ASSERT_EQ(whole.load_from_text(text), WEBMOAT_OK);
  auto check = [&](std::vector<std::string> pieces) {
    UrlDatabase split;
    ASSERT_EQ(split.load_from_text(std::move(pieces)), WEBMOAT_OK);
    for (const std::wstring& key : keys) {
      SCOPED_TRACE(testing::Message() << "key " << key.c_str());
      EXPECT_EQ(probe(split, key.c_str()), probe(whole, key.c_str()));
    }
  };
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut);
    check({text.substr(0, cut), text.substr(cut)});
  }
  std::vector<std::string> bytes;  // one piece per byte, and an empty one in between
  for (const char c : text) {
    bytes.emplace_back(1, c);
    bytes.emplace_back();
  }
  check(std::move(bytes));
}

// A text that is mostly not keys (skipped lines, one key given again and again) still
// answers every key once the table has let the text go.
TEST(UrlDatabase, SparseTextKeepsItsKeys) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "a skipped line without a tab " + std::to_string(i) + "\n";
  for (int i = 0; i < 2000; ++i) text += "same.example\t" + std::to_string(2 + i % 3) + "\n";
  for (int i = 0; i < 50; ++i) text += "k" + std::to_string(i) + ".example\t3\n";
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += 1000) pieces.push_back(text.substr(at, 1000));
  UrlDatabase db;
  ASSERT_EQ(db.load_from_text(std::move(pieces)), WEBMOAT_OK);
  EXPECT_EQ(probe(db, L"same.example"), 2 + 1999 % 3);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(probe(db, (L"k" + std::to_wstring(i) + L".example").c_str()), 3);
  EXPECT_EQ(probe(db, L"a skipped line without a tab 7"), 0);
}

// Probes see the whole old table or the whole new one, never a mixture or a half-built one.
TEST(UrlDatabase, SwapIsAtomicUnderConcurrentProbes) {
  auto make_text = [](int verdict) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "k" + std::to_string(i) + "\t" + std::to_string(verdict) + "\n";
    return text;
  };
  const std::string text_a = make_text(2), text_b = make_text(3);
  UrlDatabase db;
  ASSERT_EQ(db.load_from_text(text_a), WEBMOAT_OK);

  std::atomic<bool> stop{false};
  std::atomic<long> probes{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      int i = t;
      while (!stop.load()) {
        const std::wstring key = L"k" + std::to_wstring(i++ % 2000);
        std::int32_t verdict = 0;
        if (db.find_verdict(key, verdict) != WEBMOAT_OK || (verdict != 2 && verdict != 3)) ++wrong;
        ++probes;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(db.load_from_text(round % 2 ? text_a : text_b), WEBMOAT_OK);
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(probes.load(), 0);
}

}  // namespace
}  // namespace webmoat
