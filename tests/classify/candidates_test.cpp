#include "classify/candidates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webmoat {
namespace {

using Texts = std::vector<std::wstring>;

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

TEST(Candidates, ProbeOrderOfOnePass) {
  const Texts first = {L"www.shop.example",   L"shop.example",        L"www.shop.example",
                       L"www.shop.example/",  L"www.shop.example/a",  L"www.shop.example/a/",
                       L"www.shop.example/a/b.html"};
  EXPECT_EQ(candidates(L"www.shop.example/a/b.html"), first);
  const Texts retry = {L"shop.example",   L"shop.example",    L"shop.example/",
                       L"shop.example/a", L"shop.example/a/", L"shop.example/a/b.html"};
  EXPECT_EQ(candidates(L"shop.example/a/b.html"), retry);
  EXPECT_EQ(candidates(L""), Texts{L""});
  EXPECT_EQ(candidates(L"www."), Texts{L"www."});  // the host "www." is its own last label
}

TEST(Candidates, LongListsSpillPastTheInlineEntries) {
  std::wstring text = L"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z";
  for (int i = 0; i < 20; ++i) text += L"/p" + std::to_wstring(i);
  const Texts keys = candidates(text);
  ASSERT_EQ(keys.size(), 25u + 40u + 1u);
  EXPECT_EQ(keys[24], L"y.z");
  EXPECT_EQ(keys[25], L"a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z");
  EXPECT_EQ(keys[64], text.substr(0, text.rfind(L'/') + 1));
  EXPECT_EQ(keys[65], text);
}

}  // namespace
}  // namespace webmoat
