// The owner template with real handles: what it closes and when, and the "none" value of
// each kind (a file owner that took a null handle for none would close handle 0).
#include "core/handle.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <utility>

namespace webmoat {
namespace {

bool is_open(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != FALSE;
}

HANDLE new_event() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

TEST(UniqueAny, ClosesOnResetPutAndDestructionButNotOnRelease) {
  HANDLE first = new_event();
  UniqueHandle owner(first);
  ASSERT_TRUE(owner);

  HANDLE* slot = owner.put();  // frees the old value before an API fills the slot
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(*slot, nullptr);
  EXPECT_FALSE(owner);
  *slot = new_event();
  HANDLE second = owner.get();

  UniqueHandle moved(std::move(owner));
  EXPECT_FALSE(owner);
  EXPECT_EQ(moved.get(), second);
  HANDLE third = new_event();
  moved = UniqueHandle(third);  // the value held before goes
  EXPECT_FALSE(is_open(second));

  HANDLE handed = moved.release();
  EXPECT_EQ(handed, third);
  EXPECT_FALSE(moved);
  EXPECT_TRUE(is_open(third));
  { UniqueHandle last(handed); }
  EXPECT_FALSE(is_open(third));
}

TEST(UniqueAny, EachKindHasItsNoneValue) {
  EXPECT_EQ(UniqueHandle().get(), nullptr);
  EXPECT_EQ(UniqueFile().get(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(UniqueChangeNotification().get(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(UniqueHkey().get(), nullptr);
  EXPECT_EQ(UniqueHmodule().get(), nullptr);
  EXPECT_EQ(UniqueHinternet().get(), nullptr);
  EXPECT_EQ(UniqueCryptProvider().get(), 0u);
  EXPECT_EQ(UniqueCryptKey().get(), 0u);
  EXPECT_EQ(UniqueCryptHash().get(), 0u);
  EXPECT_FALSE(UniqueFile(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(UniqueChangeNotification(INVALID_HANDLE_VALUE));
}

TEST(UniqueAny, ClosesARegistryKey) {
  UniqueHkey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.put()), ERROR_SUCCESS);
  const HKEY raw = key.get();
  DWORD subkeys = 0;
  ASSERT_EQ(RegQueryInfoKeyW(raw, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  key.reset();
  EXPECT_NE(RegQueryInfoKeyW(raw, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
}

}  // namespace
}  // namespace webmoat
