/*
 * Pins down how URL text is cut and matched, case by case, from tables of literal inputs and
 * expected results. The normalising rows run as a chain: the output of normalize_url goes into
 * host_of_url, so a row shows what both steps make of one URL. The search rows likewise put each
 * needle through both find_nocase and starts_with_nocase, which have to agree. The last two tests
 * change locale state shared by the whole process, so they store their results and put the locale
 * back before checking anything.
 */
#include "classify/url_normalize.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <string>

namespace webmoat {
namespace {

// Copies the view into a wstring so that gtest prints it as text. The result is a narrow string,
// which SCOPED_TRACE and the failure messages can join with other narrow text.
std::string shown(std::wstring_view text) { return testing::PrintToString(std::wstring(text)); }

struct NormalizeCase {
  const char* name;
  const wchar_t* url;
  const wchar_t* normalized;
  const wchar_t* host;  // host_of_url of the normalised text
};

TEST(UrlNormalize, NormalizeAndHost) {
  const NormalizeCase cases[] = {
      {"scheme in any case goes, the rest keeps case and port", L"HTTPS://Shop.Example:8443/Cart#top",
       L"Shop.Example:8443/Cart", L"Shop.Example:8443"},
      {"mixed-case http", L"hTtP://A.example/", L"A.example/", L"A.example"},
      {"one prefix only", L"http://http://a.example", L"http://a.example", L"http:"},
      {"https after http stays", L"http://https://a.example", L"https://a.example", L"https:"},
      {"leading blank blocks the prefix", L" http://a.example", L" http://a.example", L" http:"},
      {"other schemes stay", L"ftp://a.example/f", L"ftp://a.example/f", L"ftp:"},
      {"prefix needs both slashes", L"http:/a.example", L"http:/a.example", L"http:"},
      {"prefix only at the start", L"xhttp://a.example", L"xhttp://a.example", L"xhttp:"},
      {"scheme alone", L"https://", L"", L""},
      {"# first after the scheme is kept", L"http://#frag", L"#frag", L"#frag"},
      {"# first is kept, later # never looked at", L"#a#b", L"#a#b", L"#a#b"},
      {"trailing # goes", L"a.example#", L"a.example", L"a.example"},
      {"fragment after a query", L"a.example/p?q=1#x", L"a.example/p?q=1", L"a.example"},
      {"first # cuts", L"http://a.example#b#c", L"a.example", L"a.example"},
      {"empty", L"", L"", L""},
      {"www is not removed", L"https://www.a.example", L"www.a.example", L"www.a.example"},
      {"user info, port, escapes, query, trailing dot and blanks stay",
       L"http://u:pw@A.example.:80/%41 b/?x=/y ", L"u:pw@A.example.:80/%41 b/?x=/y ", L"u:pw@A.example.:80"},
  };
  for (const NormalizeCase& row : cases) {
    SCOPED_TRACE(row.name);
    const std::wstring_view normalized = normalize_url(row.url);
    EXPECT_EQ(normalized, row.normalized) << shown(normalized);
    EXPECT_EQ(host_of_url(normalized), row.host) << shown(host_of_url(normalized));
  }
}

// Calls host_of_url on text that has not been normalised. Only a slash ends the host:
// "a.example?q=1.2" has none and comes back whole, while "/x" gives an empty host.
TEST(UrlNormalize, HostOfUrl) {
  const struct {
    const wchar_t* url;
    const wchar_t* host;
  } cases[] = {
      {L"a.example:8080/x", L"a.example:8080"},
      {L"/x", L""},
      {L"a.example?q=1.2", L"a.example?q=1.2"},
      {L"", L""},
      {L"user@a.example/p/q", L"user@a.example"},
      {L"a.example/", L"a.example"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(shown(row.url));
    EXPECT_EQ(host_of_url(row.url), row.host);
  }
}

TEST(UrlNormalize, StripWwwPrefix) {
  const struct {
    const wchar_t* text;
    bool stripped;
    // Null where nothing is stripped; the check below must not read it in those rows.
    const wchar_t* rest;
  } cases[] = {
      {L"WWW.a.example", true, L"a.example"},
      {L"wWw.a.example/x", true, L"a.example/x"},
      {L"www.", true, L""},
      {L"www.www.a", true, L"www.a"},
      {L"wwwa.example", false, nullptr},
      {L"www", false, nullptr},
      {L"a.www.example", false, nullptr},
      {L" www.a", false, nullptr},
      {L"", false, nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(shown(row.text));
    std::wstring_view rest = L"untouched";
    EXPECT_EQ(strip_www_prefix(row.text, rest), row.stripped);
    EXPECT_EQ(rest, row.stripped ? row.rest : L"untouched");
  }
}

TEST(UrlNormalize, FindNocase) {
  const struct {
    const wchar_t* needle;
    const wchar_t* text;
    // Index of the first match, or -1 for none: "bc" in "abcbc" is 1, not 3. For "aab" in "aaab"
    // the try at 0 fails on its third character, and the search must resume at 1.
    std::ptrdiff_t position;
  } cases[] = {
      {L"b", L"abc", 1},
      {L"c", L"abc", 2},
      {L"ABC", L"xabcx", 1},
      {L"HTTP://", L"http://a", 0},
      {L"bc", L"abcbc", 1},
      {L"aab", L"aaab", 1},
      {L"x", L"abc", -1},
      {L"abcd", L"abc", -1},
      {L"a", L"", -1},
      {L"", L"abc", 0},
      {L"", L"", 0},
      {L"a1-", L"A1-", 0},
      {L"[", L"{", -1},  // 0x5B and 0x7B differ by the case bit but are no letters
      {L"\x00C9", L"\x00E9", -1},  // the classic locale maps a-z only
      {L"\x00E9", L"x\x00E9", 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(shown(row.needle) + " in " + shown(row.text));
    EXPECT_EQ(find_nocase(row.needle, row.text), row.position);
    // The arguments are in the opposite order here, text first. An empty needle is found at 0, so
    // it also counts as a prefix of any text.
    EXPECT_EQ(starts_with_nocase(row.text, row.needle), row.position == 0);
  }
}

// A host that installs its own global locale changes what matches: the comparison takes
// the mapping of whatever global locale is in place when it runs.
class AccentUpper : public std::ctype<wchar_t> {
 protected:
  wchar_t do_toupper(wchar_t c) const override {
    if (c == L'\x00E9') return L'\x00C9';
    // The qualified name calls the base mapping directly; an unqualified call would recurse
    // without end.
    return std::ctype<wchar_t>::do_toupper(c);
  }
  // The facet has a separate virtual for ranges, so both are overridden to give the same mapping
  // whichever form a caller uses.
  const wchar_t* do_toupper(wchar_t* begin, const wchar_t* end) const override {
    for (wchar_t* c = begin; c != end; ++c) *c = do_toupper(*c);
    return end;
  }
};

TEST(UrlNormalize, FollowsTheGlobalLocale) {
  // The new locale owns the facet and deletes it with its last reference, so there is no delete
  // here.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new AccentUpper));
  const std::ptrdiff_t accented = find_nocase(L"\x00C9", L"caf\x00E9");
  const std::ptrdiff_t ascii = find_nocase(L"CAF", L"caf\x00E9");
  std::locale::global(previous);
  EXPECT_EQ(accented, 3);
  EXPECT_EQ(ascii, 0);
  // The same search fails again once the old locale is back, so a mapping remembered from the
  // earlier calls would show up here.
  EXPECT_EQ(find_nocase(L"\x00C9", L"caf\x00E9"), -1);
}

// Another module of the process switching the C runtime's locale must not widen the
// classic mapping.
TEST(UrlNormalize, IgnoresTheCRuntimeLocale) {
  // setlocale returns null and changes nothing if it doesn't know the name; going on would then
  // test the unchanged locale and prove nothing.
  ASSERT_NE(std::setlocale(LC_ALL, "French"), nullptr);
  const std::ptrdiff_t accented = find_nocase(L"\x00C9", L"caf\x00E9");
  const std::ptrdiff_t ascii = find_nocase(L"CAF", L"caf\x00E9");
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(accented, -1);
  EXPECT_EQ(ascii, 0);
}

}  // namespace
}  // namespace webmoat
