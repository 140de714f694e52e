/*
 * Checks which lookup texts one URL text yields, in what order, and that their converted and
 * hashed forms are right. Small helpers each run one collector on a fresh CandidateList and copy
 * the result out, so the early tests compare plain vectors, order and duplicates included. The
 * last test follows the full path: collect_candidates fills a list, CandidateKeys is built over
 * the same text and list, and next() hands out batches until it returns 0. Only then is
 * hashed_bytes() read, so that it covers the whole pass.
 */
#include "classify/candidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "classify/key_hash.h"
#include "core/text.h"

namespace webmoat {
namespace {

using Texts = std::vector<std::wstring>;

// Copies every candidate into its own string, so the result outlives the local list of the helper
// that calls this.
Texts texts_of(const CandidateList& list) {
  Texts texts;
  for (std::size_t i = 0; i < list.size(); ++i) texts.emplace_back(list[i]);
  return texts;
}

Texts domain_keys(std::wstring_view host) {
  CandidateList list;
  collect_domain_keys(host, list);
  return texts_of(list);
}

Texts path_keys(std::wstring_view text) {
  CandidateList list;
  collect_path_keys(text, list);
  return texts_of(list);
}

Texts candidates(std::wstring_view text) {
  CandidateList list;
  collect_candidates(text, list);
  return texts_of(list);
}

// A tail of the host is a key only if it holds a dot that is not its last character. So "a..b"
// gives itself and ".b" but not "b", and a port simply stays on the last label.
TEST(Candidates, DomainKeys) {
  const struct {
    const wchar_t* host;
    Texts keys;
  } cases[] = {
      {L"a.example", {L"a.example"}},
      {L"x.sub.a.example", {L"x.sub.a.example", L"sub.a.example", L"a.example"}},
      {L"a.example.", {L"a.example."}},  // the tail "example." goes like "example"
      {L"localhost", {}},
      {L"", {}},
      {L".a", {L".a"}},
      {L"a..b", {L"a..b", L".b"}},
      {L"1.2.3.4:80", {L"1.2.3.4:80", L"2.3.4:80", L"3.4:80"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.host)));
    EXPECT_EQ(domain_keys(row.host), row.keys);
  }
}

// Each "/" after the first character gives two keys, the text before it and the text through it.
// Repeats stay: in "a//" the first slash gives "a" and "a/", the second "a/" and "a//".
TEST(Candidates, PathKeys) {
  const struct {
    const wchar_t* text;
    Texts keys;
  } cases[] = {
      {L"a.example", {}},
      {L"/x", {}},
      {L"/x/y", {L"/x", L"/x/"}},
      {L"a/b/", {L"a", L"a/", L"a/b", L"a/b/"}},
      {L"a//", {L"a", L"a/", L"a/", L"a//"}},
      {L"a?x=/y", {L"a?x=", L"a?x=/"}},  // a "/" in the query counts; "?" and ":" never end one
      {L"", {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.text)));
    EXPECT_EQ(path_keys(row.text), row.keys);
  }
}

// Domain keys come first, then path keys, then the whole text. The host appears twice when a path
// follows: as the longest domain key and as the text before the first "/".
TEST(Candidates, ProbeOrderOfOnePass) {
  const Texts first = {L"www.shop.example",   L"shop.example",        L"www.shop.example",
                       L"www.shop.example/",  L"www.shop.example/a",  L"www.shop.example/a/",
                       L"www.shop.example/a/b.html"};
  EXPECT_EQ(candidates(L"www.shop.example/a/b.html"), first);
  const Texts retry = {L"shop.example",   L"shop.example",    L"shop.example/",
                       L"shop.example/a", L"shop.example/a/", L"shop.example/a/b.html"};
  EXPECT_EQ(candidates(L"shop.example/a/b.html"), retry);
  // The whole text is a candidate even when empty, so a pass has at least one probe.
  EXPECT_EQ(candidates(L""), Texts{L""});
  EXPECT_EQ(candidates(L"www."), Texts{L"www."});  // the host "www." is its own last label
}

TEST(Candidates, LongListsSpillPastTheInlineEntries) {
  std::wstring text = L"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z";
  for (int i = 0; i < 20; ++i) text += L"/p" + std::to_wstring(i);
  const Texts keys = candidates(text);
  // The 26 labels give 25 domain keys, as "z" alone is none; the 20 slashes give two keys each, at
  // indexes 25 to 64; the whole text is last, at 65.
  ASSERT_EQ(keys.size(), 25u + 40u + 1u);
  EXPECT_EQ(keys[24], L"y.z");
  EXPECT_EQ(keys[25], L"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z");
  EXPECT_EQ(keys[64], text.substr(0, text.rfind(L'/') + 1));
  EXPECT_EQ(keys[65], text);
}

// The view carries its length, so a part with an embedded NUL is repeated in full.
std::wstring repeated(std::wstring_view part, std::size_t times) {
  std::wstring text;
  for (std::size_t i = 0; i < times; ++i) text += part;
  return text;
}

// Every key is what converting and hashing its candidate whole gives, while the pass
// hashes each byte at most twice: a text of many "/" or "." makes as many candidates,
// and hashing each whole would cost the square of the text's length.
TEST(Candidates, KeysAreTheCandidatesConvertedAndHashed) {
  const struct {
    const char* name;
    std::wstring text;
    bool compare_each;  // converting every candidate whole is itself quadratic
  } cases[] = {
      {"ordinary", L"www.shop.example/a/b.html", true},
      {"empty", L"", true},
      {"host without dot", L"localhost", true},
      {"first character a slash", L"/x/y", true},
      {"host ends in a dot", L"a.example./x", true},
      {"past the inline buffer", L"a.example/" + std::wstring(700, L'p') + L"/q", true},
      {"NUL in the host", std::wstring(L"a.b\0c.d.example/x/y", 20), true},
      {"NUL in the path", std::wstring(L"a.example/x\0y/z", 16), true},
      {"NUL first", std::wstring(L"\0a.b/c", 7), true},
      {"outside ASCII", L"\x00E9t\x00E9.example/caf\x00E9/\x4E2D\x4E2D/x", true},
      {"surrogate pair", L"a.\xD83D\xDE00.example/\xD83D\xDE00/", true},
      {"unpaired surrogates", L"a\xD800.b/\xDC00x/", true},
      {"full-width solidus", L"a\xFF0F" L"b.example/c\xFF0F" L"d/e", true},
      {"3000 slashes", L"x.example" + std::wstring(3000, L'/'), true},
      {"3000 dots", repeated(L"a.", 3000), true},
      {"dots and NULs", repeated(std::wstring(L"a.\0", 3), 1000) + L"/b", true},
      {"a million slashes", L"x.example" + std::wstring(1000000, L'/'), false},
      {"half a million dots", repeated(L"a.", 500000) + L"/x", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    CandidateList candidates;
    collect_candidates(row.text, candidates);
    CandidateKeys keys(row.text, candidates);
    CandidateKeys::Batch batch;
    std::size_t count = 0;
    for (std::size_t in_batch = keys.next(batch); in_batch > 0; in_batch = keys.next(batch)) {
      for (std::size_t i = 0; i < in_batch; ++i, ++count) {
        // Stops a surplus key from indexing past the list; the count check after the loop catches
        // keys that are missing.
        ASSERT_LT(count, candidates.size());
        // The huge rows compare just the last candidate, the whole text, but still count every
        // key.
        if (!row.compare_each && count + 1 < candidates.size()) continue;
        const std::string whole = to_narrow(candidates[count]);
        ASSERT_EQ(batch[i].text, whole) << "candidate " << count;
        ASSERT_EQ(batch[i].hash, hash_key(whole)) << "candidate " << count;
      }
    }
    EXPECT_EQ(count, candidates.size());
    // Conversion ends at a NUL, so measuring the raw text would give too low a bound: 0 bytes for
    // the row that starts with NUL. Replacing each NUL with "x" measures the full length.
    std::wstring without_nul = row.text;
    std::replace(without_nul.begin(), without_nul.end(), L'\0', L'x');
    EXPECT_LE(keys.hashed_bytes(), 2 * to_narrow(without_nul).size());
  }
}

}  // namespace
}  // namespace webmoat
