#include "core/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "support/file_holder.h"
#include "support/holder_process.h"
#include "support/temp_folder.h"

namespace webmoat {
namespace {

constexpr std::size_t kMaxLogBytes = 10 * 1024 * 1024;

// Holds a named mutex, as another process of the session may.
class MutexHolder {
 public:
  explicit MutexHolder(const std::wstring& name)
      : process_(L"mutex_holder.exe",
                 [&](const std::wstring& ready, const std::wstring& go) { return name + L" " + ready + L" " + go + L" hold"; }),
        holding_(process_.wait_ready()) {}
  bool holding() const { return holding_; }

 private:
  test::HolderProcess process_;
  bool holding_;
};

class LogTest : public testing::Test {
 protected:
  void SetUp() override { env_.set(L"TEMP", folder_.path()); }

  std::wstring log_path() const { return folder_.path() + L"\\toolbar_log.txt"; }
  std::wstring old_log_path() const { return folder_.path() + L"\\toolbar_log.old.txt"; }
  std::string read_log() const { return test::read_file(log_path()); }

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
  const std::wstring rows[] = {
      L"caf\x00E9 \x4E2D",
      std::wstring(L"nul\0inside", 11),
      std::wstring(L"nul\0caf\x00E9\0", 10),
  };
  for (const std::wstring& message : rows) {
    SCOPED_TRACE(testing::Message() << message.size() << " characters");
    DeleteFileW(log_path().c_str());
    log_message(message);
    std::string expected(message.size() * 4, '\0');
    expected.resize(WideCharToMultiByte(CP_THREAD_ACP, 0, message.data(), static_cast<int>(message.size()),
                                         expected.data(), static_cast<int>(expected.size()), nullptr, nullptr));
    const std::string log = read_log();
    EXPECT_EQ(log.substr(8), " | " + expected + " ||\r\n");
  }
}

// Each line names its thread and number, so a line lost or written twice shows, also
// when the rotation falls in the middle of the run.
TEST_F(LogTest, ConcurrentLinesStayWholeAndOnce) {
  constexpr int kThreads = 6, kLines = 150;
  struct Row {
    const char* name;
    std::size_t filler;  // bytes in the log before the threads start
  } rows[] = {
      {"new file", 0},
      {"rotation half-way", kMaxLogBytes - kThreads * kLines * 100 / 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeleteFileW(old_log_path().c_str());
    ASSERT_TRUE(test::write_file(log_path(), std::string(row.filler, 'x')));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          wchar_t number[8];
          std::swprintf(number, 8, L"%03d", i);
          log_message(L"thread" + std::to_wstring(t) + L" " + number + L" " + std::wstring(80, L'a' + t));
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    std::string log = test::read_file(old_log_path());
    ASSERT_EQ(log.empty(), row.filler == 0);
    ASSERT_EQ(log.substr(0, row.filler), std::string(row.filler, 'x'));
    log = log.substr(row.filler) + read_log();
    const std::regex line("[0-9:]{8} \\| thread([0-9]) ([0-9]{3}) ([a-z])\\3{79} \\|\\|\r\n");
    std::set<std::pair<std::string, std::string>> seen;
    std::size_t start = 0, lines = 0;
    std::smatch parts;
    while (start < log.size()) {
      const std::size_t end = log.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      const std::string text = log.substr(start, end + 2 - start);
      ASSERT_TRUE(std::regex_match(text, parts, line)) << text;
      seen.emplace(parts[1], parts[2]);
      start = end + 2;
      ++lines;
    }
    EXPECT_EQ(lines, std::size_t(kThreads * kLines));
    EXPECT_EQ(seen.size(), std::size_t(kThreads * kLines));
  }
}

// The bound counts the bytes of the line to come; a file another process holds without
// delete sharing cannot be renamed, so the line is appended past the bound. So is a
// line whose rotation another process holds the turn for: a log line never waits.
TEST_F(LogTest, RotationBeforeTheLineThatWouldPassTenMebibytes) {
  const std::string line_tail = " | next ||\r\n";
  const std::size_t line_bytes = 8 + line_tail.size();
  enum Held { kNone, kLog, kOld, kRotationTurn };
  struct Row {
    const char* name;
    std::size_t existing;
    const char* older;  // content of an older "toolbar_log.old.txt", or null
    Held held;
    bool rotated;
  } rows[] = {
      {"line ends exactly at the bound", kMaxLogBytes - line_bytes, nullptr, kNone, false},
      {"line one byte past the bound", kMaxLogBytes - line_bytes + 1, nullptr, kNone, true},
      {"older old file replaced", kMaxLogBytes, "older", kNone, true},
      {"log held by another process", kMaxLogBytes, "older", kLog, false},
      {"old file held by another process", kMaxLogBytes, "older", kOld, false},
      {"rotation's turn held by another process", kMaxLogBytes, "older", kRotationTurn, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeleteFileW(old_log_path().c_str());
    const std::string existing(row.existing, 'x');
    ASSERT_TRUE(test::write_file(log_path(), existing));
    if (row.older) {
      ASSERT_TRUE(test::write_file(old_log_path(), row.older));
    }
    std::chrono::steady_clock::duration took{};
    {
      // The file held with read and write sharing only, as a scanner may; the turn
      // held as another process of the session may.
      std::optional<test::FileHolder> file_holder;
      std::optional<MutexHolder> turn_holder;
      if (row.held == kLog || row.held == kOld) {
        file_holder.emplace(row.held == kLog ? log_path() : old_log_path());
        ASSERT_TRUE(file_holder->holding());
      }
      if (row.held == kRotationTurn) {
        turn_holder.emplace(L"Local\\WebmoatLogRotation");
        ASSERT_TRUE(turn_holder->holding());
      }
      const auto start = std::chrono::steady_clock::now();
      log_message(L"next");
      took = std::chrono::steady_clock::now() - start;
    }
    const std::string log = read_log(), old_log = test::read_file(old_log_path());
    const std::string kept = row.rotated ? std::string() : existing;
    EXPECT_EQ(log.size(), kept.size() + line_bytes);
    EXPECT_TRUE(log.compare(0, kept.size(), kept) == 0);
    EXPECT_EQ(log.substr(kept.size() + 8), line_tail);
    if (row.rotated) {
      EXPECT_TRUE(old_log == existing) << "old file of " << old_log.size() << " bytes";
    } else {
      EXPECT_EQ(old_log, row.older ? row.older : "");
    }
    // A wait for the turn would show as a line that takes seconds.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
  }
}

TEST(LogMask, PasswordsAndParameterValuesMasked) {
  struct Row {
    const wchar_t* url;
    const wchar_t* logged;
  } rows[] = {
      {L"http://user:secret@host.example/p", L"http://user:***@host.example/p"},
      {L"https://u:p:q@h:8443/x?y=1", L"https://u:***@h:8443/x?y=***"},
      {L"user:pw@host/", L"user:***@host/"},
      {L"http://user@host/", L"http://user@host/"},
      {L"http://host.example:8080/a@b", L"http://host.example:8080/a@b"},
      {L"host.example/p?mail=a:b@c", L"host.example/p?mail=***"},
      {L"https://id.example/cb?code=4f1d&state=xyz", L"https://id.example/cb?code=***&state=***"},
      {L"http://u:pw@host?token=t#top", L"http://u:***@host?token=***#***"},
      {L"site.example/reset?Zk9xT2", L"site.example/reset?***"},
      {L"a.example/?sig=a=b&empty=&&flag", L"a.example/?sig=***&empty=***&&***"},
      {L"a.example/p?", L"a.example/p?"},
      {L"a.example/cb#access_token=t&token_type=bearer", L"a.example/cb#access_token=***&token_type=***"},
      {L"a.example/p#part?x=1&y#z", L"a.example/p#part?x=***&***"},
      {L"a.example/p?q=%3D1", L"a.example/p?q=***"},
      // A raw "/", "?" or "@" in the password: it runs to the last "@" before the fragment.
      {L"http://user:pa/ss@host.example/p", L"http://user:***@host.example/p"},
      {L"http://user:pa?ss=1@host.example/p?q=2", L"http://user:***@host.example/p?q=***"},
      {L"https://u:a/b?c@d@host.example:8443/", L"https://u:***@host.example:8443/"},
      {L"u:p/w@host.example", L"u:***@host.example"},
      {L"http://u:pw@host.example/p?mail=a@b", L"http://u:***@b"},
      // A port is no password, whatever follows it.
      {L"http://host.example:8080?mail=a@b", L"http://host.example:8080?mail=***"},
      {L"http://user@host.example:8080/a@b", L"http://user@host.example:8080/a@b"},
      {L"http://host.example:8080#x@y", L"http://host.example:8080#***"},
      {L"http://u:1234@host.example/", L"http://u:***@host.example/"},
      {L"", L""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.url);
    EXPECT_EQ(mask_url_credentials(row.url), row.logged);
  }
}

}  // namespace
}  // namespace webmoat
