#include "integration/hoverlens.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/registry_fixture.h"

namespace webmoat {
namespace {

using ConfigureFn = void(__cdecl*)(std::int32_t, std::int32_t, std::int32_t);
using CountsFn = void(__cdecl*)(long*);

std::wstring standin_path() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self);
  return path.substr(0, path.find_last_of(L'\\') + 1) + L"qora_api_standin.dll";
}

// The component is process-wide and stays loaded once found, so the cases run in order
// in one test: absent, failing factory, failing feature, then the answers.
class HoverlensTest : public testing::Test {
 protected:
  void SetUp() override {
    standin_ = LoadLibraryW(standin_path().c_str());
    ASSERT_NE(standin_, nullptr);
    configure_ = reinterpret_cast<ConfigureFn>(GetProcAddress(standin_, "standin_configure"));
    counts_ = reinterpret_cast<CountsFn>(GetProcAddress(standin_, "standin_counts"));
    ASSERT_TRUE(configure_ && counts_);
  }
  void register_component(const std::wstring& path) { ASSERT_TRUE(registration_.register_at(path)); }
  long count(int index) {
    long values[5];
    counts_(values);
    return values[index];
  }

  test::ScopedComponentRegistration registration_;
  HMODULE standin_ = nullptr;
  ConfigureFn configure_ = nullptr;
  CountsFn counts_ = nullptr;
};

enum { kFactory, kGetFeature, kAsk, kReleaseFeature, kReleaseApi };

TEST_F(HoverlensTest, AnswersThroughTheComponent) {
  // No key: 0, and the lookup is retried on every call.
  EXPECT_EQ(hoverlens_is_enabled(), 0);
  EXPECT_EQ(hoverlens_is_enabled(), 0);

  register_component(L"C:\\does\\not\\exist.dll");
  EXPECT_EQ(hoverlens_is_enabled(), 0);

  register_component(standin_path());
  configure_(-1, 0, 2);
  EXPECT_EQ(hoverlens_is_enabled(), 0);
  EXPECT_EQ(hoverlens_is_enabled(), 0);
  EXPECT_EQ(count(kFactory), 2);  // a failed factory leaves nothing loaded: tried again

  configure_(0, 5, 2);
  EXPECT_EQ(hoverlens_is_enabled(), 0);  // loads now; the feature object cannot be had
  EXPECT_EQ(count(kFactory), 3);
  EXPECT_EQ(count(kAsk), 0);

  configure_(0, 0, 2);
  const long asked = count(kAsk), fetched = count(kGetFeature), released = count(kReleaseFeature);
  EXPECT_EQ(hoverlens_is_enabled(), 2);
  EXPECT_EQ(count(kFactory), 3);  // loaded once, never again
  EXPECT_EQ(count(kGetFeature), fetched + 1);
  EXPECT_EQ(count(kAsk), asked + 1);
  EXPECT_EQ(count(kReleaseFeature), released + 1);

  configure_(0, 0, 256);
  EXPECT_EQ(hoverlens_is_enabled(), 0);  // only the low 8 bits count
  configure_(0, 0, 0x1FF);
  EXPECT_EQ(hoverlens_is_enabled(), 0xFF);

  hoverlens_release();
  EXPECT_EQ(count(kReleaseApi), 1);
}

}  // namespace
}  // namespace webmoat
