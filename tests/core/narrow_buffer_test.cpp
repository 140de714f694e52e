#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace webmoat {
namespace {

// The buffer conversion must give exactly the bytes of to_narrow, whatever the length.
TEST(NarrowBuffer, SameBytesAsToNarrow) {
  const std::size_t inline_bytes = NarrowBuffer::kInlineBytes;
  const std::wstring cases[] = {
      L"",
      L"a.example/p?q=1#x",
      std::wstring(L"ab\0cd", 5),
      std::wstring(L"ab\0\x4E2D", 4),
      L"a\x4E2D" L"b caf\x00E9 \xD83D\xDE00",
      std::wstring(inline_bytes - 1, L'x'),
      std::wstring(inline_bytes, L'x'),
      std::wstring(inline_bytes + 1, L'x'),
      std::wstring(inline_bytes - 1, L'x') + L"\x00E9\x4E2D",
      std::wstring(5000, L'y'),
  };
  NarrowBuffer shared;  // reused across all rows, as a classification pass reuses it
  for (const std::wstring& wide : cases) {
    SCOPED_TRACE(wide.size());
    const std::string expected = to_narrow(wide);
    NarrowBuffer fresh;
    EXPECT_EQ(to_narrow(wide, fresh), expected);
    EXPECT_EQ(to_narrow(wide, shared), expected);
  }
  EXPECT_GE(shared.capacity(), 5000u);
  EXPECT_EQ(to_narrow(L"short", shared), "short");
}

}  // namespace
}  // namespace webmoat
