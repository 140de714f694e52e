/*
 * Runs a feed manager against a registry key and folders private to each test, then judges it by
 * return codes, stored registry values and log lines. The later tests add threads: callbacks that
 * block until released, a writer that plays another process installing a version, and a crowd of
 * callers on one manager. Since log text is counted, a test that needs an exact number either
 * starts from a fresh log or clears it first.
 */
#include "service/feed_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "support/feed_fixture.h"
#include "webmoat_build_settings.h"

namespace webmoat {
namespace {

class FeedManagerTest : public testing::Test {
 protected:
  // Outlives the manager, which is a local of the test body, so the key and folders are removed
  // after the manager is gone.
  test::SandboxProduct sandbox_;
};

TEST_F(FeedManagerTest, SettingsKeyFollowsTheProductName) {
  FeedManager manager;
  EXPECT_EQ(manager.GetRegPath(), sandbox_.settings_path());
  // The same manager must pick up the new name, so the path cannot be cached from the first call.
  sandbox_.product().set(L"Acme");
  EXPECT_EQ(manager.GetRegPath(), L"SOFTWARE\\Acme\\Webmoat\\Url");
  EXPECT_EQ(sandbox_.count_in_log("take diffault"), 0u);
  // First pass stores an empty name, second removes the value; both must give the default path and
  // log one fallback, hence the count of 2 below.
  for (bool missing : {false, true}) {
    if (missing) {
      sandbox_.product().remove();
    } else {
      sandbox_.product().set(L"");
    }
    EXPECT_EQ(manager.GetRegPath(), L"SOFTWARE\\Qora Lumen\\Webmoat\\Url");
  }
  EXPECT_EQ(sandbox_.count_in_log("| ---WEBMOAT---FeedManager::GetRegPath take diffault ||"), 2u);
  EXPECT_NE(sandbox_.log().find("| ---WEBMOAT---FeedManager::GetRegPath = |SOFTWARE\\Acme\\Webmoat\\Url ||"),
            std::string::npos);
}

TEST_F(FeedManagerTest, FeedServerUrlSetting) {
  FeedManager manager;
  const std::wstring fallback = std::wstring(L"http://") + build::kDefaultFeedHost + L"/Services/qfd.asmx/GetFile";
  EXPECT_EQ(manager.get_update_url(), fallback);  // missing
  ASSERT_TRUE(sandbox_.set_string(L"url", L""));
  // Drops whatever the call for the missing value logged, so the count of 1 belongs to the empty
  // value.
  sandbox_.clear_log();
  EXPECT_EQ(manager.get_update_url(), fallback);  // present but empty
  EXPECT_EQ(sandbox_.count_in_log("| ---WEBMOAT---FeedManager::get_update_url() - take default. ||"), 1u);
  EXPECT_EQ(manager.set_feed_server_url(L"http://127.0.0.1:9/x"), WEBMOAT_OK);
  EXPECT_EQ(sandbox_.string_value(L"url"), L"http://127.0.0.1:9/x");
  EXPECT_EQ(manager.get_update_url(), L"http://127.0.0.1:9/x");
}

TEST_F(FeedManagerTest, ServerIntervalSetting) {
  FeedManager manager;
  struct Row {
    const char* name;
    std::optional<DWORD> stored;
    bool supported;
  } rows[] = {{"missing", std::nullopt, true}, {"zero", 0, false}, {"five", 5, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Keeps a row from inheriting the value of the row before it.
    sandbox_.delete_value(L"serverInterval");
    if (row.stored) {
      ASSERT_TRUE(sandbox_.set_dword(L"serverInterval", *row.stored));
    }
    EXPECT_EQ(manager.server_interval_supported(), row.supported);
  }
  EXPECT_EQ(manager.set_update_interval_support(false), WEBMOAT_OK);
  // A missing value would read as 0xFFFFFFFF, so 0 proves that the setting was written.
  EXPECT_EQ(sandbox_.dword_value(L"serverInterval"), 0u);
  EXPECT_EQ(manager.set_update_interval_support(true), WEBMOAT_OK);
  EXPECT_EQ(sandbox_.dword_value(L"serverInterval"), 1u);
}

TEST_F(FeedManagerTest, UpdatesBeforeInitCreateNothing) {
  FeedManager manager;
  EXPECT_EQ(manager.update(), WEBMOAT_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(manager.wait_for_other_update(), WEBMOAT_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(manager.update_async(nullptr, nullptr), WEBMOAT_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(manager.wait_update(), WEBMOAT_OK);  // nothing was started
  EXPECT_EQ(manager.wait_init(), WEBMOAT_OK);
  EXPECT_EQ(manager.wait_init(), WEBMOAT_OK);
  EXPECT_EQ(sandbox_.count_in_log("FeedManager::update could not get update lock"), 0u);
}

TEST_F(FeedManagerTest, SecondInitOnlyReloads) {
  FeedManager manager;
  EXPECT_EQ(manager.init(), WEBMOAT_ERROR_STREAM);  // fresh install: nothing stored yet
  // A failed load still counts as initialized: the log shows two entries but one "not initialized"
  // branch and one updater built.
  EXPECT_EQ(manager.init(), WEBMOAT_ERROR_STREAM);
  EXPECT_EQ(sandbox_.count_in_log("| ---WEBMOAT---FeedManager::init() ||"), 2u);
  EXPECT_EQ(sandbox_.count_in_log("| ---WEBMOAT---FeedManager::init() - not initialized ||"), 1u);
  EXPECT_EQ(sandbox_.count_in_log("---WEBMOAT---FeedUpdater::FeedUpdater registry_path"), 1u);
  const std::wstring path = sandbox_.settings_path();
  // Narrowing character by character works because the sandbox's generated name is plain ASCII.
  EXPECT_EQ(sandbox_.count_in_log("| ---WEBMOAT---FeedManager::init() - RegPath = |" +
                                  std::string(path.begin(), path.end()) + " ||"),
            1u);
}

struct Completion {
  std::atomic<int> calls{0};
  std::atomic<int> result{-1};
  // Manual-reset, so it stays signalled and may be set before the callback starts waiting.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Completion() { CloseHandle(release); }
};

void __cdecl blocking_callback(std::int32_t result, void* user_data) {
  auto* completion = static_cast<Completion*>(user_data);
  // Bounded, so a test that never sets the event cannot hang for good.
  WaitForSingleObject(completion->release, 10000);
  // Stored before the count goes up, so whoever sees the call counted also sees its result.
  completion->result = result;
  ++completion->calls;
}

TEST_F(FeedManagerTest, InitAsyncSlotRules) {
  FeedManager manager;
  // Destroyed before the manager, so wait_init() must have collected the background run before the
  // test ends.
  Completion first, second;
  ASSERT_EQ(manager.init_async(blocking_callback, &first), WEBMOAT_OK);
  // The first run is held in its callback, which makes this refusal certain rather than a matter
  // of timing. The refused callback must not run: second.calls is still expected to be 1 at the
  // end.
  EXPECT_EQ(manager.init_async(blocking_callback, &second), WEBMOAT_ERROR_INIT_RUNNING);
  SetEvent(first.release);
  EXPECT_EQ(manager.wait_init(), WEBMOAT_OK);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.result, WEBMOAT_ERROR_STREAM);
  EXPECT_EQ(manager.wait_init(), WEBMOAT_OK);

  SetEvent(second.release);
  ASSERT_EQ(manager.init_async(blocking_callback, &second), WEBMOAT_OK);
  EXPECT_EQ(manager.wait_init(), WEBMOAT_OK);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.result, WEBMOAT_ERROR_STREAM);
  EXPECT_EQ(manager.init_async(nullptr, nullptr), WEBMOAT_OK);  // an ended one is released first
  EXPECT_EQ(manager.wait_init(), WEBMOAT_OK);
}

TEST_F(FeedManagerTest, BackgroundReloadMakesTenAttempts) {
  FeedManager manager;
  ASSERT_EQ(manager.init(), WEBMOAT_ERROR_STREAM);
  // CreateDirectoryW makes one level at a time, so the product folder comes first; its result is
  // ignored as it may exist.
  CreateDirectoryW(sandbox_.feed_folder().substr(0, sandbox_.feed_folder().rfind(L'\\')).c_str(), nullptr);
  ASSERT_TRUE(CreateDirectoryW(sandbox_.feed_folder().c_str(), nullptr));
  // Keeps the get_path lines of init() out of the ten counted below.
  sandbox_.clear_log();
  // A version installed meanwhile ends the wait at once; the reloads follow.
  std::thread writer([&] {
    // Gives the main thread time to be waiting already when the version appears.
    Sleep(300);
    test::write_file(sandbox_.feed_folder() + L"\\l_9.db", "not a feed");
    sandbox_.set_string(L"9_sig", L"");
    // Written last, so the file and signature are in place once the new version can be seen.
    sandbox_.set_string(L"version", L"9");
  });
  const DWORD start = GetTickCount();
  EXPECT_EQ(manager.wait_for_other_update(), WEBMOAT_ERROR_STREAM);
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 gives 512
  // ms.
  const DWORD elapsed = GetTickCount() - start;
  writer.join();
  EXPECT_EQ(sandbox_.count_in_log("| ---WEBMOAT---FeedUpdater::get_path ||"), 10u);
  EXPECT_LT(elapsed, 9000u) << "the new version did not end the wait";
}

// Many host threads at once: one feed updater, every thread object released once.
TEST_F(FeedManagerTest, ConcurrentHostThreads) {
  FeedManager manager;
  // Nothing is stored for init() to load, so the lookups below also check that failed reloads
  // leave these entries usable.
  ASSERT_EQ(manager.database().load_from_text("a.example\t2\n"), WEBMOAT_OK);
  std::atomic<bool> stop{false};
  std::atomic<int> callbacks{0};
  // Captures nothing, so it converts to a plain callback pointer; the counter travels as user
  // data.
  auto count = [](std::int32_t, void* counter) { ++*static_cast<std::atomic<int>*>(counter); };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!stop) {
        // Six threads give two per role: 0 and 3 initialize, 1 and 4 update, 2 and 5 look up.
        // Return codes of the first two roles are ignored, since a rival may hold the slot.
        switch (t % 3) {
          case 0:
            manager.init();
            manager.init_async(count, &callbacks);
            manager.wait_init();
            break;
          case 1:
            manager.update_async(count, &callbacks);
            manager.reap_finished_update();
            break;
          default: {
            std::int32_t verdict = 0;
            EXPECT_EQ(manager.database().find_verdict(L"a.example", verdict), WEBMOAT_OK);
            manager.reap_finished_update();
          }
        }
      }
    });
  }
  // Wake background updates now and then so that they end within the run.
  for (int i = 0; i < 20; ++i) {
    Sleep(150);
    // A different value each time, so every write is a real change; 20 rounds of 150 ms make a run
    // of about 3 seconds.
    sandbox_.set_string(L"version", L"wake" + std::to_wstring(i));
  }
  stop = true;
  // Joined before the final waits, so no host thread can start more background work that would use
  // the local counter after it is gone.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(manager.wait_init(), WEBMOAT_OK);
  EXPECT_EQ(manager.wait_update(), WEBMOAT_OK);
  EXPECT_EQ(sandbox_.count_in_log("---WEBMOAT---FeedUpdater::FeedUpdater registry_path"), 1u);
  EXPECT_GT(callbacks.load(), 0);
}

}  // namespace
}  // namespace webmoat
