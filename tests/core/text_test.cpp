#include "core/text.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace webmoat {
namespace {

TEST(TextConversion, EmptyAndAscii) {
  EXPECT_EQ(to_wide(""), L"");
  EXPECT_EQ(to_narrow(L""), "");
  EXPECT_EQ(to_wide("a.example/p?q=1#x"), L"a.example/p?q=1#x");
  EXPECT_EQ(to_narrow(L"a.example/p?q=1#x"), "a.example/p?q=1#x");
}

TEST(TextConversion, InlineBufferBoundary) {
  // 127 characters plus the NUL fill the 128-element inline buffer; 128 need the heap.
  for (std::size_t length : {127u, 128u, 129u, 4096u}) {
    SCOPED_TRACE(length);
    const std::string narrow(length, 'x');
    const std::wstring wide(length, L'x');
    EXPECT_EQ(to_wide(narrow), wide);
    EXPECT_EQ(to_narrow(wide), narrow);
  }
}

TEST(TextConversion, EmbeddedNulEndsText) {
  EXPECT_EQ(to_wide(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(to_narrow(std::wstring(L"ab\0cd", 5)), "ab");
}

TEST(TextConversion, UnmappableBecomesDefaultCharacter) {
  CPINFOEXW info{};
  ASSERT_TRUE(GetCPInfoExW(CP_THREAD_ACP, 0, &info));
  const std::string fallback(reinterpret_cast<const char*>(info.DefaultChar));
  // U+4E2D (a CJK ideograph) lies outside the Western code pages of the test prefix.
  if (info.CodePage == 1252 || info.CodePage == 437 || info.CodePage == 850) {
    EXPECT_EQ(to_narrow(L"a\x4E2D" L"b"), "a" + fallback + "b");
  }
  EXPECT_EQ(to_narrow(L"caf\x00E9").size(), 4u);
}

}  // namespace
}  // namespace webmoat
