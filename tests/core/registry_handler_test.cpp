#include "core/registry_handler.h"

#include <gtest/gtest.h>

#include "support/registry_fixture.h"
#include "support/temp_folder.h"

namespace webmoat {
namespace {

class RegistryHandlerTest : public testing::Test {
 protected:
  void SetUp() override { env_.set(L"TEMP", log_folder_.path()); }
  std::string log() const { return test::read_file(log_folder_.path() + L"\\toolbar_log.txt"); }

  test::ScratchKey scratch_;
  test::TempFolder log_folder_;
  test::ScopedEnv env_;
};

TEST_F(RegistryHandlerTest, CreatesMissingParentsAndWritesAtOnce) {
  ASSERT_FALSE(scratch_.exists());
  RegistryHandler handler(HKEY_CURRENT_USER);
  ASSERT_EQ(handler.create(scratch_.path(), RegistryHandler::Access::write), WEBMOAT_OK);
  EXPECT_EQ(handler.write_text(L"url", L"http://a.example/"), WEBMOAT_OK);
  EXPECT_EQ(handler.write_dword(L"interval", 60), WEBMOAT_OK);
  EXPECT_EQ(scratch_.string_value(L"url"), L"http://a.example/");
  EXPECT_EQ(scratch_.dword_value(L"interval"), 60u);

  const std::string lines = log();
  EXPECT_NE(lines.find("---WEBMOAT---RegistryHandler::open_path = |" + std::string(scratch_.path().begin(), scratch_.path().end())),
            std::string::npos);
  EXPECT_NE(lines.find("---WEBMOAT---RegistryHandler::open_path RegOpenKeyEx = |2 ||"), std::string::npos) << lines;
  EXPECT_NE(lines.find("---WEBMOAT---RegistryHandler::open_path RegCreateKeyEx = |0 ||"), std::string::npos);
  EXPECT_NE(lines.find("---WEBMOAT---RegistryHandler::write_key RegSetValueEx = |0 ||"), std::string::npos);
}

TEST_F(RegistryHandlerTest, MissingKeyWithoutCreateLeavesNoKey) {
  RegistryHandler handler(HKEY_CURRENT_USER);
  EXPECT_EQ(handler.open(scratch_.path(), RegistryHandler::Access::read), WEBMOAT_ERROR_REGISTRY);
  EXPECT_FALSE(handler.is_open());
  EXPECT_FALSE(scratch_.exists());

  std::wstring text = L"kept";
  std::uint32_t value = 9;
  SYSTEMTIME time{};
  EXPECT_EQ(handler.read_text(L"version", text), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(handler.read_dword(L"interval", value), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(handler.write_dword(L"interval", 1), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(handler.write_time(L"lastUpdate", time), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(handler.delete_value(L"version"), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(handler.write_text(L"version", L"42"), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(text, L"kept");
  EXPECT_EQ(value, 9u);
  // write_text logs its two lines even without a key.
  EXPECT_NE(log().find("---WEBMOAT---RegistryHandler::write_key key = |version ||"), std::string::npos);
  EXPECT_NE(log().find("---WEBMOAT---RegistryHandler::write_key val = |42 ||"), std::string::npos);
  EXPECT_FALSE(scratch_.exists());
}

TEST_F(RegistryHandlerTest, StringValues) {
  RegistryHandler handler(HKEY_CURRENT_USER);
  ASSERT_EQ(handler.create(scratch_.path(), RegistryHandler::Access::write), WEBMOAT_OK);

  const std::wstring long_text(300, L'v');  // beyond the first 512-byte query
  ASSERT_EQ(handler.write_text(L"long", long_text), WEBMOAT_OK);
  ASSERT_EQ(handler.write_text(L"empty", L""), WEBMOAT_OK);
  DWORD size = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, scratch_.path().c_str(), L"empty", RRF_RT_ANY, nullptr, nullptr, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 2u);  // the NUL alone

  std::wstring text = L"x";
  EXPECT_EQ(handler.read_text(L"long", text), WEBMOAT_OK);
  EXPECT_EQ(text, long_text);
  EXPECT_EQ(handler.read_text(L"empty", text), WEBMOAT_OK);
  EXPECT_EQ(text, L"");
  text = L"kept";
  EXPECT_EQ(handler.read_text(L"missing", text), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(text, L"kept");

  // The stored type is not examined: a DWORD reads as the characters its bytes form.
  ASSERT_EQ(handler.write_dword(L"number", 0x00420041), WEBMOAT_OK);
  EXPECT_EQ(handler.read_text(L"number", text), WEBMOAT_OK);
  EXPECT_EQ(text, L"AB");
}

TEST_F(RegistryHandlerTest, DwordTimeAndDelete) {
  RegistryHandler handler(HKEY_CURRENT_USER);
  ASSERT_EQ(handler.create(scratch_.path(), RegistryHandler::Access::write), WEBMOAT_OK);
  std::uint32_t value = 0;
  EXPECT_EQ(handler.read_dword(L"missing", value), WEBMOAT_ERROR_REGISTRY);
  ASSERT_EQ(handler.write_dword(L"failures", 1), WEBMOAT_OK);
  EXPECT_EQ(handler.read_dword(L"failures", value), WEBMOAT_OK);
  EXPECT_EQ(value, 1u);

  const unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, scratch_.path().c_str(), L"wide", REG_BINARY, eight, 8), ERROR_SUCCESS);
  value = 5;
  EXPECT_EQ(handler.read_dword(L"wide", value), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(value, 5u);

  SYSTEMTIME time{2011, 3, 2, 2, 10, 15, 0, 0};
  ASSERT_EQ(handler.write_time(L"nextUpdate", time), WEBMOAT_OK);
  SYSTEMTIME stored{};
  DWORD size = sizeof stored, type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, scratch_.path().c_str(), L"nextUpdate", RRF_RT_ANY, &type, &stored, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_BINARY));
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(stored.wYear, 2011);
  EXPECT_EQ(stored.wMinute, 15);

  EXPECT_EQ(handler.delete_value(L"failures"), WEBMOAT_OK);
  EXPECT_EQ(handler.delete_value(L"failures"), WEBMOAT_ERROR_REGISTRY);
}

// What a background update waits on: a read-only key is told of values set and deleted
// through another handle, once per arming.
TEST_F(RegistryHandlerTest, ValueChangesAreSignalled) {
  RegistryHandler watcher(HKEY_CURRENT_USER), writer(HKEY_CURRENT_USER);
  UniqueHandle changed(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  EXPECT_EQ(watcher.notify_value_change(changed.get()), WEBMOAT_ERROR_REGISTRY);  // no key open
  ASSERT_EQ(watcher.create(scratch_.path(), RegistryHandler::Access::read), WEBMOAT_OK);
  ASSERT_EQ(writer.open(scratch_.path(), RegistryHandler::Access::write), WEBMOAT_OK);
  ASSERT_EQ(watcher.notify_value_change(changed.get()), WEBMOAT_OK);
  EXPECT_EQ(WaitForSingleObject(changed.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_EQ(writer.write_text(L"version", L"2"), WEBMOAT_OK);
  EXPECT_EQ(WaitForSingleObject(changed.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  ASSERT_EQ(writer.write_text(L"version", L"3"), WEBMOAT_OK);
  EXPECT_EQ(WaitForSingleObject(changed.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT)) << "signalled unarmed";
  ASSERT_EQ(watcher.notify_value_change(changed.get()), WEBMOAT_OK);
  ASSERT_EQ(writer.delete_value(L"version"), WEBMOAT_OK);
  EXPECT_EQ(WaitForSingleObject(changed.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST_F(RegistryHandlerTest, ReadOnlyKeyRefusesWrites) {
  ASSERT_TRUE(scratch_.set_string(L"version", L"7"));
  RegistryHandler handler(HKEY_CURRENT_USER);
  ASSERT_EQ(handler.open(scratch_.path(), RegistryHandler::Access::read), WEBMOAT_OK);
  std::wstring version;
  EXPECT_EQ(handler.read_text(L"version", version), WEBMOAT_OK);
  EXPECT_EQ(version, L"7");
  EXPECT_EQ(handler.write_text(L"version", L"8"), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(scratch_.string_value(L"version"), L"7");
}

// A text that carries a secret is stored whole and logged as the caller shows it.
TEST_F(RegistryHandlerTest, LoggedTextIsWhatTheCallerShows) {
  RegistryHandler handler(HKEY_CURRENT_USER);
  ASSERT_EQ(handler.create(scratch_.path(), RegistryHandler::Access::write), WEBMOAT_OK);
  ASSERT_EQ(handler.write_text(L"secret", L"hunter2", L"***"), WEBMOAT_OK);
  EXPECT_EQ(scratch_.string_value(L"secret"), L"hunter2");
  EXPECT_EQ(log().find("hunter2"), std::string::npos);
  EXPECT_NE(log().find("write_key key = |secret ||"), std::string::npos);
  EXPECT_NE(log().find("write_key val = |*** ||"), std::string::npos);
}

}  // namespace
}  // namespace webmoat
