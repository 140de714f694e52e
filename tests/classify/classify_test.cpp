#include "classify/classify.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "classify/url_database.h"

namespace webmoat {
namespace {

using Texts = std::vector<std::wstring>;

std::string entries_of(const Texts& keys, std::size_t winner) {
  std::string text;
  for (std::size_t i = winner; i < keys.size(); ++i) {
    text += std::string(keys[i].begin(), keys[i].end()) + (i == winner ? "\t2\n" : "\t4\n");
  }
  return text;
}

struct Answer {
  Result result;
  std::int32_t verdict;
};

Answer classify(UrlDatabase& db, std::wstring_view url) {
  std::int32_t verdict = -7;
  const Result result = classify_url(url, db, &verdict);
  return {result, verdict};
}

// For every distinct candidate in probe order, a database holding it (verdict 2) and all
// later ones (verdict 4) must answer 2: each candidate is probed before every later one.
TEST(Classify, FirstCandidateInOrderWins) {
  const Texts first_pass = {L"www.shop.example",   L"shop.example",        L"www.shop.example/",
                            L"www.shop.example/a", L"www.shop.example/a/", L"www.shop.example/a/b.html"};
  const Texts retry_only = {L"shop.example/", L"shop.example/a", L"shop.example/a/", L"shop.example/a/b.html"};
  for (const Texts* keys : {&first_pass, &retry_only}) {
    for (std::size_t winner = 0; winner < keys->size(); ++winner) {
      SCOPED_TRACE(testing::PrintToString((*keys)[winner]));
      UrlDatabase db;
      ASSERT_EQ(db.load_from_text(entries_of(*keys, winner)), WEBMOAT_OK);
      const Answer answer = classify(db, L"http://www.shop.example/a/b.html");
      EXPECT_EQ(answer.result, WEBMOAT_OK);
      EXPECT_EQ(answer.verdict, 2);
    }
  }
  UrlDatabase db;  // the whole URL, probed last in the first pass, still beats every retry key
  ASSERT_EQ(db.load_from_text("www.shop.example/a/b.html\t3\nshop.example/\t4\nshop.example/a/b.html\t4\n"), WEBMOAT_OK);
  EXPECT_EQ(classify(db, L"http://www.shop.example/a/b.html").verdict, 3);
}

struct UrlCase {
  const char* name;
  std::string entries;
  const wchar_t* url;
  std::int32_t verdict;
};

TEST(Classify, UrlsAgainstEntries) {
  const UrlCase cases[] = {
      {"host before path", "a.example\t2\na.example/bad/\t4\n", L"http://a.example/bad/x", 2},
      {"path prefix", "a.example/bad/\t4\n", L"http://a.example/bad/x", 4},
      {"longer domain first", "sub.a.example\t4\na.example\t2\n", L"x.sub.a.example/p", 4},
      {"retry adds www.", "www.a.example\t3\n", L"a.example/x", 3},
      {"retry adds lower-case www.", "WWW.a.example\t3\n", L"a.example/x", 1},
      {"added www. keeps the rest's case", "www.A.example/x\t3\n", L"A.example/x", 3},
      {"parent domain in the first pass", "a.example\t2\n", L"http://WWW.a.example", 2},
      {"retry strips WWW. in any case", "a.example/x\t3\n", L"WWW.a.example/x", 3},
      {"only one www. is stripped", "a.example/x\t3\n", L"www.www.a.example/x", 1},
      {"no www. is added after a strip", "www.a.example/x\t3\n", L"www.x.example", 1},
      {"keys are case-sensitive", "A.example\t2\n", L"a.example", 1},
      {"port stays in the host", "a.example\t2\n", L"a.example:8080/x", 1},
      {"port as given", "a.example:8080\t2\n", L"a.example:8080/x", 2},
      {"paths keep the full host", "a.example/p\t4\n", L"sub.a.example/p", 1},
      {"last label never probed", "example\t4\n", L"a.example", 1},
      {"last label never probed, also in the retry", "example\t4\n", L"a.example/x", 1},
      {"a stripped www. can leave a dotless whole text", "example\t4\n", L"www.example", 4},
      {"host without dot", "localhost\t2\n", L"localhost/x", 2},
      {"host without dot or slash", "localhost\t2\n", L"localhost", 2},
      {"fragment", "a.example\t3\n", L"http://a.example#top", 3},
      {"fragment after a query", "a.example/p?q=1\t2\n", L"a.example/p?q=1#x", 2},
      {"query is part of the whole text", "a.example/p?q=1\t2\n", L"a.example/p", 1},
      {"other scheme stays", "a.example\t2\n", L"ftp://a.example/f", 1},
      {"empty URL probes the empty key", "\t2\n", L"", 2},
      {"empty URL retries www.", "www.\t3\n", L"", 3},
      {"empty URL, nothing", "www\t3\nother\t2\n", L"", 1},
  };
  for (const UrlCase& row : cases) {
    SCOPED_TRACE(row.name);
    UrlDatabase db;
    ASSERT_EQ(db.load_from_text(row.entries), WEBMOAT_OK);
    const Answer answer = classify(db, row.url);
    EXPECT_EQ(answer.result, WEBMOAT_OK);
    EXPECT_EQ(answer.verdict, row.verdict);
  }
}

TEST(Classify, NotLoadedAndNullVerdict) {
  UrlDatabase db;
  EXPECT_EQ(classify(db, L"a.example").result, WEBMOAT_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(classify(db, L"a.example").verdict, -7);
  EXPECT_EQ(classify_url(L"a.example", db, nullptr), WEBMOAT_ERROR_INVALID_ARGUMENT);

  ASSERT_EQ(db.load_from_text("no entries here\n"), WEBMOAT_ERROR_DATA);
  EXPECT_EQ(classify(db, L"a.example").result, WEBMOAT_ERROR_NOT_INITIALIZED);

  ASSERT_EQ(db.load_from_text("a.example\t2\n"), WEBMOAT_OK);
  EXPECT_EQ(classify_url(L"a.example", db, nullptr), WEBMOAT_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(classify_url(L"b.example", db, nullptr), WEBMOAT_ERROR_INVALID_ARGUMENT);
  std::int32_t verdict = -7;
  EXPECT_EQ(db.lookup(L"a.example", nullptr), WEBMOAT_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(db.lookup(L"b.example", &verdict), WEBMOAT_OK);
  EXPECT_EQ(verdict, 1);
  EXPECT_EQ(db.lookup(L"www.a.example", &verdict), WEBMOAT_OK);
  EXPECT_EQ(verdict, 2);
  verdict = -7;  // both passes under one hold only for short texts
  EXPECT_EQ(db.lookup_both(std::wstring(UrlDatabase::kHeldText + 1, L'a'), L"a.example", &verdict),
            WEBMOAT_ERROR_GENERAL);
  EXPECT_EQ(verdict, -7);
  EXPECT_EQ(db.lookup_both(L"b.example", L"a.example", nullptr), WEBMOAT_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(db.lookup_both(L"b.example", L"a.example", &verdict), WEBMOAT_OK);
  EXPECT_EQ(verdict, 2);
}

// Texts past the inline buffers of the key conversion and of the "www." retry, and texts
// with a candidate for nearly every character.
TEST(Classify, LongUrls) {
  const std::wstring path(700, L'p');
  const std::string narrow_path(700, 'p');
  UrlDatabase db;
  ASSERT_EQ(db.load_from_text("a.example/x/" + narrow_path + "\t3\nwww.b.example/" + narrow_path + "\t4\n"), WEBMOAT_OK);
  EXPECT_EQ(classify(db, (L"http://a.example/x/" + path)).verdict, 3);
  EXPECT_EQ(classify(db, (L"b.example/" + path)).verdict, 4);
  EXPECT_EQ(classify(db, (L"c.example/" + path)).verdict, 1);
  // A megabyte of "/" or "." makes a million candidates per pass.
  const std::wstring slashes(1000000, L'/');
  EXPECT_EQ(classify(db, L"http://x.example/" + slashes).verdict, 1);
  EXPECT_EQ(classify(db, L"http://a.example/x/" + path + slashes).verdict, 3);
  std::wstring dots;
  for (int i = 0; i < 500000; ++i) dots += L"a.";
  EXPECT_EQ(classify(db, dots).verdict, 1);
  ASSERT_EQ(db.load_from_text("b.example\t2\n"), WEBMOAT_OK);
  EXPECT_EQ(classify(db, dots + L"b.example/" + path).verdict, 2);
}

// Short texts take both passes under one hold of the lock, longer ones a hold per batch:
// texts on either side of that bound answer alike, in the first pass, in the retry
// (either way) and not at all.
TEST(Classify, EitherSideOfTheShortTextBound) {
  for (std::size_t length = UrlDatabase::kHeldText - 6; length <= UrlDatabase::kHeldText + 1; ++length) {
    SCOPED_TRACE(length);
    const std::size_t padding = length - std::wstring_view(L"www.a.example/").size();
    const std::wstring path(padding, L'p');
    const std::string narrow_path(padding, 'p');
    UrlDatabase db;
    ASSERT_EQ(db.load_from_text("www.a.example/" + narrow_path + "\t3\nb.example/" + narrow_path +
                                "\t4\nwww.c.example/" + narrow_path + "\t2\n"),
              WEBMOAT_OK);
    const struct {
      std::wstring url;
      std::int32_t verdict;
    } rows[] = {
        {L"http://www.a.example/" + path, 3},  // first pass, the whole text
        {L"http://a.example/" + path, 3},      // retry with "www." added
        {L"http://www.b.example/" + path, 4},  // retry with "www." stripped
        {L"http://www.c.example/" + path, 2},
        {L"http://www.d.example/" + path, 1},
    };
    for (const auto& row : rows) {
      const Answer answer = classify(db, row.url);
      EXPECT_EQ(answer.result, WEBMOAT_OK);
      EXPECT_EQ(answer.verdict, row.verdict) << testing::PrintToString(row.url.size());
    }
  }
}

// An embedded NUL ends a candidate's key text, as it ends any converted text: the
// candidates after it still carry the whole URL text.
TEST(Classify, EmbeddedNulEndsTheKeyText) {
  UrlDatabase db;
  ASSERT_EQ(db.load_from_text("b.example\t3\n"), WEBMOAT_OK);
  EXPECT_EQ(classify(db, std::wstring(L"b.example\0/x", 12)).verdict, 3);  // the host "b.example\0" -> "b.example"
  EXPECT_EQ(classify(db, std::wstring(L"a\0b.example/x", 14)).verdict, 1);  // every key text is "a" or shorter
}

// A character outside the thread's code page becomes its default character in the key,
// so it matches only an entry stored with that byte.
TEST(Classify, UnmappableCharacterUsesTheDefaultCharacter) {
  CPINFOEXW info{};
  ASSERT_TRUE(GetCPInfoExW(CP_THREAD_ACP, 0, &info));
  if (info.CodePage != 1252 && info.CodePage != 437 && info.CodePage != 850) {
    GTEST_SKIP() << "code page " << info.CodePage << " may map U+4E2D";
  }
  const std::string fallback(reinterpret_cast<const char*>(info.DefaultChar));
  UrlDatabase db;
  ASSERT_EQ(db.load_from_text("a" + fallback + "b.example\t4\n"), WEBMOAT_OK);
  EXPECT_EQ(classify(db, L"a\x4E2D" L"b.example").verdict, 4);
  EXPECT_EQ(classify(db, L"a\x4E2E" L"b.example").verdict, 4);
  EXPECT_EQ(classify(db, L"a" + std::wstring(1, fallback[0]) + L"b.example").verdict, 4);
}

// Classifications running during reloads see one whole table per probe.
TEST(Classify, ConcurrentWithReloads) {
  auto make_text = [](int verdict) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += "h" + std::to_string(i) + ".example/p/\t" + std::to_string(verdict) + "\n";
    return text;
  };
  const std::string text_a = make_text(2), text_b = make_text(3);
  UrlDatabase db;
  ASSERT_EQ(db.load_from_text(text_a), WEBMOAT_OK);
  std::atomic<bool> stop{false};
  std::atomic<long> answers{0}, wrong{0};
  std::vector<std::thread> classifiers;
  for (int t = 0; t < 4; ++t) {
    classifiers.emplace_back([&, t] {
      for (int i = t; !stop.load(); ++i) {
        const std::wstring url = L"http://h" + std::to_wstring(i % 500) + L".example/p/q";
        std::int32_t verdict = 0;
        if (classify_url(url, db, &verdict) != WEBMOAT_OK || (verdict != 2 && verdict != 3)) ++wrong;
        ++answers;
      }
    });
  }
  for (int round = 0; round < 100; ++round) ASSERT_EQ(db.load_from_text(round % 2 ? text_a : text_b), WEBMOAT_OK);
  stop = true;
  for (std::thread& classifier : classifiers) classifier.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answers.load(), 0);
}

}  // namespace
}  // namespace webmoat
