/*
 * Checks when FeedUpdater schedules the next update and what it keeps in the registry between
 * attempts. schedule() hands an interval header and a result to the updater, and next_update() and
 * the scratch key then show what was stored. The clock is pinned to g_now, so expected times are
 * literals worked out from 2011-03-01 10:15 unless a test sets another moment. TEMP points at a
 * temporary folder, from which log() reads the log text.
 */
#include <gtest/gtest.h>

#include <optional>

#include "feed/feed_updater.h"
#include "support/registry_fixture.h"
#include "support/temp_folder.h"

namespace webmoat {
namespace {

// fixed_clock has no argument that could carry a time, so the time is held in a global. SetUp
// resets it before each test, which keeps the year-end date from leaking into another one.
SYSTEMTIME g_now;
SYSTEMTIME fixed_clock() { return g_now; }

SYSTEMTIME at(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
  // Seconds and the day of the week stay zero here, so a weekday found in a stored time must come
  // from the updater and not from its input.
  SYSTEMTIME time{};
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  return time;
}

class SchedulingTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.set(L"TEMP", log_folder_.path());
    g_now = at(2011, 3, 1, 10, 15);
    updater_.set_clock(fixed_clock);
  }
  std::string log() const { return test::read_file(log_folder_.path() + L"\\toolbar_log.txt"); }
  SYSTEMTIME next_update() const {
    SYSTEMTIME stored{};
    DWORD size = sizeof stored;
    // A missing value or one of another type fails the test, yet the function still returns,
    // because the ASSERT_ macros cannot be used where a value is returned.
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, scratch_.path().c_str(), L"nextUpdate", RRF_RT_REG_BINARY, nullptr,
                           &stored, &size),
              ERROR_SUCCESS);
    return stored;
  }
  Result schedule(const wchar_t* interval, Result result) {
    DownloadInfo info;
    info.interval = interval;
    return updater_.setup_next_update(info, result);
  }

  // Must stay ahead of updater_: members are built in declaration order, and updater_ is
  // initialized with scratch_.path().
  test::ScratchKey scratch_;
  test::TempFolder log_folder_;
  test::ScopedEnv env_;
  FeedUpdater updater_{scratch_.path(), L"http://feeds.example/", true};
};

TEST_F(SchedulingTest, DisabledDoesNothing) {
  FeedUpdater updater(scratch_.path(), L"http://feeds.example/", false);
  // Removes anything logged so far, so the empty log expected below speaks for setup_next_update
  // alone.
  DeleteFileW((log_folder_.path() + L"\\toolbar_log.txt").c_str());
  DownloadInfo info;
  info.interval = L"24";
  EXPECT_EQ(updater.setup_next_update(info, WEBMOAT_ERROR_DATA), WEBMOAT_OK);
  EXPECT_FALSE(scratch_.exists());
  EXPECT_EQ(log(), "");
}

TEST_F(SchedulingTest, ServerIntervalOfADay) {
  // A mark left by an earlier failure, which the successful result has to remove.
  ASSERT_TRUE(scratch_.set_dword(L"failures", 1));
  EXPECT_EQ(schedule(L"24", WEBMOAT_OK), WEBMOAT_OK);
  EXPECT_EQ(scratch_.dword_value(L"interval"), 1440u);
  EXPECT_FALSE(scratch_.has_value(L"failures"));
  const SYSTEMTIME next = next_update();
  EXPECT_EQ(next.wYear, 2011);
  EXPECT_EQ(next.wMonth, 3);
  EXPECT_EQ(next.wDay, 2);
  EXPECT_EQ(next.wDayOfWeek, 3);  // a Wednesday
  EXPECT_EQ(next.wHour, 10);
  EXPECT_EQ(next.wMinute, 15);
  EXPECT_NE(log().find("| FeedUpdater::setup_next_update next update scheduled for: 2011-03-02 10:15 ||\r\n"),
            std::string::npos)
      << log();
}

// From 2011-03-01 10:15, the expected next update as a literal date.
TEST_F(SchedulingTest, IntervalHeaderValues) {
  // Headers count hours from 1 to 168, and leading digits are enough: "12abc" gives 12 * 60 = 720
  // minutes. The other headers here fall back to the stored interval, or to 1440 minutes if that
  // is absent or 0. The 168-hour limit does not bind a stored value: 20000 minutes are 13 days, 21
  // hours and 20 minutes, which ends on 2011-03-15 at 07:35.
  struct Row {
    const wchar_t* header;
    std::optional<DWORD> stored;  // "interval" before the update
    DWORD minutes;
    SYSTEMTIME next;
  } rows[] = {
      {L"168", std::nullopt, 10080, at(2011, 3, 8, 10, 15)}, {L"1", std::nullopt, 60, at(2011, 3, 1, 11, 15)},
      {L"169", std::nullopt, 1440, at(2011, 3, 2, 10, 15)},  {L"0", std::nullopt, 1440, at(2011, 3, 2, 10, 15)},
      {L"-3", std::nullopt, 1440, at(2011, 3, 2, 10, 15)},   {L"abc", std::nullopt, 1440, at(2011, 3, 2, 10, 15)},
      {L"12abc", std::nullopt, 720, at(2011, 3, 1, 22, 15)}, {L" +2", std::nullopt, 120, at(2011, 3, 1, 12, 15)},
      {L"", std::nullopt, 1440, at(2011, 3, 2, 10, 15)},     {L"169", 90, 90, at(2011, 3, 1, 11, 45)},
      {L"", 20000, 20000, at(2011, 3, 15, 7, 35)},           {L"0", 0, 1440, at(2011, 3, 2, 10, 15)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "header '" << row.header << "'");
    // Each update stores its minutes, so without this a row with an unusable header would fall
    // back to the previous row's interval.
    scratch_.delete_value(L"interval");
    if (row.stored) {
      ASSERT_TRUE(scratch_.set_dword(L"interval", *row.stored));
    }
    EXPECT_EQ(schedule(row.header, WEBMOAT_OK), WEBMOAT_OK);
    EXPECT_EQ(scratch_.dword_value(L"interval"), row.minutes);
    const SYSTEMTIME next = next_update();
    EXPECT_EQ(next.wYear, row.next.wYear);
    EXPECT_EQ(next.wMonth, row.next.wMonth);
    EXPECT_EQ(next.wDay, row.next.wDay);
    EXPECT_EQ(next.wHour, row.next.wHour);
    EXPECT_EQ(next.wMinute, row.next.wMinute);
  }
}

TEST_F(SchedulingTest, FailuresAlternateQuickRetryAndFullInterval) {
  ASSERT_TRUE(scratch_.set_dword(L"interval", 60));
  // Each step starts from the registry state the previous one left, so the order matters. The
  // second failure clears the mark, which is why the third gets a quick retry again. The clock
  // stands still, so each time counts from 10:15.
  struct Step {
    Result result;
    bool retry_pending_after;
    WORD hour, minute;
  } steps[] = {
      {WEBMOAT_ERROR_HTTP_REQUEST, true, 10, 20},   // first failure: 5 minutes
      {WEBMOAT_ERROR_HTTP_REQUEST, false, 11, 15},  // second: the interval
      {WEBMOAT_ERROR_DATA, true, 10, 20},
      {WEBMOAT_OK, false, 11, 15},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.result);
    EXPECT_EQ(schedule(L"", step.result), WEBMOAT_OK);
    EXPECT_EQ(scratch_.has_value(L"failures"), step.retry_pending_after);
    EXPECT_EQ(scratch_.dword_value(L"interval"), 60u);  // the 5 minutes are never stored
    EXPECT_EQ(next_update().wHour, step.hour);
    EXPECT_EQ(next_update().wMinute, step.minute);
  }
}

TEST_F(SchedulingTest, RetryAcrossTheYearEnd) {
  g_now = at(2011, 12, 31, 23, 58);
  // The 5-minute retry carries 23:58 over into the next day, month and year. The header's 24 hours
  // are stored as the interval even though the result is an error.
  EXPECT_EQ(schedule(L"24", WEBMOAT_ERROR_HTTP_RESPONSE), WEBMOAT_OK);
  const SYSTEMTIME next = next_update();
  EXPECT_EQ(next.wYear, 2012);
  EXPECT_EQ(next.wMonth, 1);
  EXPECT_EQ(next.wDay, 1);
  EXPECT_EQ(next.wDayOfWeek, 0);  // a Sunday
  EXPECT_EQ(next.wHour, 0);
  EXPECT_EQ(next.wMinute, 3);
  EXPECT_EQ(scratch_.dword_value(L"interval"), 1440u);
}

}  // namespace
}  // namespace webmoat
