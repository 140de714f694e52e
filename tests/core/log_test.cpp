#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace webmoat {
namespace {

class LogTest : public testing::Test {
 protected:
  void SetUp() override { env_.set(L"TEMP", folder_.path()); }

  std::string read_log() const { return test::read_file(folder_.path() + L"\\toolbar_log.txt"); }

  test::TempFolder folder_;
  test::ScopedEnv env_;
};

TEST_F(LogTest, ExactBytesOfOneLine) {
  log_message(L"---WEBMOAT---hello");
  const std::string log = read_log();
  EXPECT_TRUE(std::regex_match(log, std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9] \\| ---WEBMOAT---hello \\|\\|\r\n")))
      << log;
}

TEST_F(LogTest, KeyValueAndNegativeInt) {
  log_key_value(L"key", L"value");
  log_key_int(L"number", -5);
  const std::string log = read_log();
  EXPECT_NE(log.find(" | key = |value ||\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" | number = |-5 ||\r\n"), std::string::npos) << log;
}

TEST_F(LogTest, MessageCutAt300Characters) {
  log_message(std::wstring(300, L'a'));
  log_message(std::wstring(300, L'b') + L"c");
  const std::string log = read_log();
  EXPECT_NE(log.find(" | " + std::string(300, 'a') + " ||\r\n"), std::string::npos);
  EXPECT_NE(log.find(" | " + std::string(300, 'b') + " ||\r\n"), std::string::npos);
  EXPECT_EQ(log.find('c'), std::string::npos);
}

TEST_F(LogTest, TrailingBackslashNotDoubled) {
  env_.set(L"TEMP", folder_.path() + L"\\");
  EXPECT_EQ(log_file_path(), folder_.path() + L"\\toolbar_log.txt");
  log_message(L"x");
  EXPECT_FALSE(read_log().empty());
}

TEST_F(LogTest, UnsetOrOverlongTempWritesNothing) {
  env_.unset(L"TEMP");
  EXPECT_EQ(log_file_path(), L"");
  log_message(L"lost");
  env_.set(L"TEMP", folder_.path() + L"\\" + std::wstring(250, L'x'));
  EXPECT_EQ(log_file_path(), L"");
  log_message(L"lost");
  env_.set(L"TEMP", folder_.path());
  EXPECT_EQ(read_log(), "");
}

TEST_F(LogTest, CharactersBeyondEightBitsUseTheAnsiCodePage) {
  log_message(L"caf\x00E9 \x4E2D");
  std::string expected = "caf";
  char mapped[8] = {};
  BOOL defaulted = FALSE;
  WideCharToMultiByte(CP_THREAD_ACP, 0, L"\x00E9 \x4E2D", 3, mapped, sizeof mapped, nullptr, &defaulted);
  expected += mapped;
  EXPECT_NE(read_log().find(" | " + expected + " ||\r\n"), std::string::npos) << read_log();
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 6, kLines = 150;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log_message(L"thread" + std::to_wstring(t) + L" " + std::wstring(80, L'a' + t));
    });
  }
  for (std::thread& writer : writers) writer.join();
  const std::string log = read_log();
  const std::regex line("[0-9:]{8} \\| thread([0-9]) ([a-z])\\2{79} \\|\\|\r\n");
  std::size_t start = 0, lines = 0;
  while (start < log.size()) {
    const std::size_t end = log.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    ASSERT_TRUE(std::regex_match(log.substr(start, end + 2 - start), line)) << log.substr(start, end + 2 - start);
    start = end + 2;
    ++lines;
  }
  EXPECT_EQ(lines, std::size_t(kThreads * kLines));
}

TEST(LogMask, PasswordsMaskedOnly) {
  struct Row {
    const wchar_t* url;
    const wchar_t* logged;
  } rows[] = {
      {L"http://user:secret@host.example/p", L"http://user:***@host.example/p"},
      {L"https://u:p:q@h:8443/x?y=1", L"https://u:***@h:8443/x?y=1"},
      {L"user:pw@host/", L"user:***@host/"},
      {L"http://user@host/", L"http://user@host/"},
      {L"http://host.example:8080/a@b", L"http://host.example:8080/a@b"},
      {L"host.example/p?mail=a:b@c", L"host.example/p?mail=a:b@c"},
      {L"", L""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.url);
    EXPECT_EQ(mask_url_credentials(row.url), row.logged);
  }
}

}  // namespace
}  // namespace webmoat
