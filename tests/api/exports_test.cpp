// The exports as a host uses them: webmoat.dll loaded with LoadLibrary, functions found
// with GetProcAddress. Each test loads the DLL afresh and frees it at the end, so every
// test starts from a module that nothing has been called on yet.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <string>

#include "api/webmoat.h"
#include "support/feed_file_builder.h"
#include "support/feed_fixture.h"
#include "support/feed_servers.h"
#include "support/loaded_dll.h"

namespace {

std::wstring dll_path() {
  std::wstring build = webmoat::test::env_text(L"WEBMOAT_BINARY_DIR");
  return L"Z:" + build + L"/webmoat.dll";
}

class ExportsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dll_.load(dll_path())) << "cannot load " << std::string(dll_path().begin(), dll_path().end());
    ASSERT_TRUE(dll_.complete()) << "an export is missing";
  }
  void TearDown() override {
    dll_.unload();
    server_.offer("2");
  }
  int32_t classify(const wchar_t* url, int32_t* verdict) { return dll_->classify(url, verdict); }
  int32_t verdict_of(const wchar_t* url) {
    int32_t verdict = -1;
    const int32_t result = classify(url, &verdict);
    return result == WEBMOAT_OK ? verdict : -100 - result;
  }
  // The status as the export fills it, with the answer in `result`.
  webmoat_status status(int32_t* result = nullptr) {
    webmoat_status filled{};
    filled.size = sizeof filled;
    const int32_t answer = dll_->status(&filled);
    if (result) *result = answer;
    return filled;
  }
  void point_at_feed_server() {
    ASSERT_EQ(dll_->set_feed_server_url(server_.url().c_str()), WEBMOAT_OK);
  }

  webmoat::test::SandboxProduct sandbox_;
  webmoat::test::FeedServer server_;
  webmoat::test::LoadedDll dll_;
};

TEST_F(ExportsTest, CallsBeforeInit) {
  int32_t verdict = 77;
  EXPECT_EQ(classify(L"a.example", &verdict), WEBMOAT_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(verdict, 77);
  EXPECT_EQ(classify(L"a.example", nullptr), WEBMOAT_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(dll_->urldb_update(), WEBMOAT_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(dll_->urldb_update_async(nullptr, nullptr), WEBMOAT_ERROR_NOT_INITIALIZED);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dll_->init_wait(), WEBMOAT_OK);
    EXPECT_EQ(dll_->urldb_update_wait(), WEBMOAT_OK);
  }
  // Settings work before initialisation.
  EXPECT_EQ(dll_->set_feed_server_url(L"http://127.0.0.1:9/x"), WEBMOAT_OK);
  EXPECT_EQ(sandbox_.string_value(L"url"), L"http://127.0.0.1:9/x");
  EXPECT_EQ(dll_->set_feed_server_url(nullptr), WEBMOAT_OK);
  EXPECT_EQ(sandbox_.string_value(L"url"), L"");
  EXPECT_EQ(dll_->update_interval_support(256), WEBMOAT_OK);  // low 8 bits: 0
  EXPECT_EQ(sandbox_.dword_value(L"serverInterval"), 0u);
  EXPECT_EQ(dll_->update_interval_support(0x101), WEBMOAT_OK);
  EXPECT_EQ(sandbox_.dword_value(L"serverInterval"), 1u);
  EXPECT_EQ(dll_->hoverlens_is_enabled(), 0);

  const std::string log = sandbox_.log();
  for (const char* line : {"| ---WEBMOAT---qora_webmoat_urldb_update ||", "| ---WEBMOAT---qora_webmoat_init_wait ||",
                           "| ---WEBMOAT---qora_webmoat_classify = |a.example ||",
                           "| ---WEBMOAT---qora_webmoat_hoverlens_is_enabled ||"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(ExportsTest, FreshInstallUpdateClassifyAndUpdateAgain) {
  ASSERT_TRUE(server_.offer("1"));
  ASSERT_TRUE(dll_->status && dll_->version);
  EXPECT_STREQ(dll_->version(), WEBMOAT_VERSION_STRING);
  int32_t answer = -1;
  EXPECT_EQ(status(&answer).table_loaded, 0);
  EXPECT_EQ(answer, WEBMOAT_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(dll_->init(), WEBMOAT_ERROR_STREAM);  // nothing stored yet
  EXPECT_EQ(verdict_of(L"a.example"), -100 - WEBMOAT_ERROR_NOT_INITIALIZED);
  webmoat_status before = status(&answer);
  EXPECT_EQ(answer, WEBMOAT_OK);
  EXPECT_EQ(before.table_loaded, 0);
  EXPECT_EQ(before.last_outcome, WEBMOAT_OUTCOME_NONE);
  EXPECT_STREQ(before.installed_version, L"");
  point_at_feed_server();
  const int64_t started = static_cast<int64_t>(time(nullptr));
  ASSERT_EQ(dll_->urldb_update(), WEBMOAT_OK);
  const webmoat_status first = status();
  EXPECT_EQ(first.table_loaded, 1);
  EXPECT_EQ(first.last_outcome, WEBMOAT_OUTCOME_INSTALLED_FULL);
  EXPECT_EQ(first.last_result, WEBMOAT_OK);
  EXPECT_STREQ(first.installed_version, L"1");
  EXPECT_STREQ(first.offered_version, L"1");
  EXPECT_GT(first.table_entries, 0u);
  EXPECT_GT(first.sequence, 0u);  // the reference server's statement
  // UTC seconds, from the local wall clock the registry holds: within the run's minutes.
  EXPECT_GE(first.last_update, started - 120);
  EXPECT_LE(first.last_update, started + 120);
  EXPECT_EQ(first.last_confirmed, first.last_update);
  EXPECT_GT(first.next_update, first.last_update);
  EXPECT_EQ(verdict_of(L"http://www.a.example/page"), 2);
  EXPECT_EQ(verdict_of(L"https://bad.example/x/y"), 4);
  EXPECT_EQ(verdict_of(L"clean.example"), 1);
  EXPECT_EQ(verdict_of(nullptr), 1);  // the empty URL

  ASSERT_TRUE(server_.offer("2"));
  ASSERT_EQ(dll_->urldb_update(), WEBMOAT_OK);  // through the patch 1-to-2
  const webmoat_status patched = status();
  EXPECT_EQ(patched.last_outcome, WEBMOAT_OUTCOME_INSTALLED_PATCH);
  EXPECT_STREQ(patched.installed_version, L"2");
  EXPECT_STREQ(patched.previous_version, L"1");
  EXPECT_EQ(verdict_of(L"a.example"), 4);
  EXPECT_EQ(verdict_of(L"new.example"), 2);
  EXPECT_EQ(verdict_of(L"bad.example/x/"), 1);
  ASSERT_EQ(dll_->urldb_update(), WEBMOAT_OK);  // current now: 200
  EXPECT_EQ(sandbox_.string_value(L"version"), L"2");
  const webmoat_status current = status();
  EXPECT_EQ(current.last_outcome, WEBMOAT_OUTCOME_CURRENT);
  EXPECT_STREQ(current.installed_version, L"2");
  EXPECT_GE(current.last_confirmed, patched.last_update);

  // The size says how much the caller's structure holds: too small for the first
  // version's fields is 11 and nothing is written; a shorter one of a later version's
  // size is filled as far as it reaches.
  webmoat_status small{};
  small.size = WEBMOAT_STATUS_MIN_SIZE - 1;
  small.table_loaded = 77;
  EXPECT_EQ(dll_->status(&small), WEBMOAT_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(small.table_loaded, 77);
  EXPECT_EQ(dll_->status(nullptr), WEBMOAT_ERROR_INVALID_ARGUMENT);
  struct Larger {
    webmoat_status known;
    uint32_t later;
  } larger{};
  larger.known.size = sizeof larger;
  larger.later = 99;
  EXPECT_EQ(dll_->status(&larger.known), WEBMOAT_OK);
  EXPECT_EQ(larger.later, 99u);
  EXPECT_EQ(larger.known.size, sizeof larger);
  EXPECT_STREQ(larger.known.installed_version, L"2");
}

// A product name that is not one folder name would put the settings and the feeds
// somewhere else, or nowhere: it counts as none, with a log line, and an update lands
// in the default places.
TEST_F(ExportsTest, ProductNameThatIsNoFolderNameTakesTheDefault) {
  wchar_t local[MAX_PATH] = {};
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, local, CSIDL_LOCAL_APPDATA, FALSE));
  const std::wstring product_folder = std::wstring(local) + L"\\Qora Lumen";
  const webmoat::test::RegistryValues default_key(HKEY_CURRENT_USER, L"SOFTWARE\\Qora Lumen");
  const auto clear_defaults = [&] {
    default_key.delete_tree();
    webmoat::test::TempFolder::remove_tree(product_folder);
  };
  const std::wstring escaped = std::wstring(local) + L"\\x\\..\\..\\..\\..\\..\\..\\users\\Public\\Webmoat";
  ASSERT_EQ(GetFileAttributesW(escaped.c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(server_.offer("1"));
  for (const wchar_t* name :
       {L"a\\b", L" ", L"x\\..\\..\\users\\Public", L"x\\..\\..\\..\\..\\..\\..\\users\\Public"}) {
    SCOPED_TRACE(std::string(name, name + wcslen(name)));
    clear_defaults();
    sandbox_.product().set(name);
    sandbox_.clear_log();
    ASSERT_TRUE(dll_.load(dll_path()));
    EXPECT_EQ(dll_->init(), WEBMOAT_ERROR_STREAM);
    point_at_feed_server();
    EXPECT_EQ(dll_->urldb_update(), WEBMOAT_OK);
    EXPECT_EQ(verdict_of(L"a.example"), 2);
    EXPECT_NE(GetFileAttributesW((product_folder + L"\\Webmoat\\l_1.db").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(webmoat::test::RegistryValues(HKEY_CURRENT_USER, L"SOFTWARE\\Qora Lumen\\Webmoat\\Url")
                  .string_value(L"version")
                  .value_or(L"<missing>"),
              L"1");
    EXPECT_EQ(GetFileAttributesW(escaped.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(sandbox_.count_in_log("---WEBMOAT---installed_product_name refusing a product name that is not one "
                                    "folder name = |" +
                                    std::string(name, name + wcslen(name)) + " ||"),
              0u);
    EXPECT_NE(sandbox_.count_in_log("| ---WEBMOAT---FeedManager::GetRegPath take diffault ||"), 0u);
    dll_.unload();
  }
  clear_defaults();
}

struct Callback {
  std::atomic<int> calls{0};
  std::atomic<int32_t> result{-1};
  std::atomic<DWORD> thread{0};
};

void __cdecl on_done(int32_t result, void* user_data) {
  auto* callback = static_cast<Callback*>(user_data);
  callback->result = result;
  callback->thread = GetCurrentThreadId();
  ++callback->calls;
}

TEST_F(ExportsTest, AsyncExportsReportThroughTheirCallbacks) {
  ASSERT_TRUE(server_.offer("1"));
  Callback init;
  // The first argument is never read: any value works.
  ASSERT_EQ(dll_->init_async(reinterpret_cast<void*>(0xDEADBEEF), on_done, &init), WEBMOAT_OK);
  EXPECT_EQ(dll_->init_wait(), WEBMOAT_OK);
  EXPECT_EQ(init.calls, 1);
  EXPECT_EQ(init.result, WEBMOAT_ERROR_STREAM);
  EXPECT_NE(init.thread, GetCurrentThreadId());

  point_at_feed_server();
  // A background update waits for a feed stored elsewhere: here, by a foreground update.
  Callback update;
  ASSERT_EQ(dll_->urldb_update_async(on_done, &update), WEBMOAT_OK);
  EXPECT_EQ(dll_->urldb_update_async(on_done, &update), WEBMOAT_ERROR_BUSY);
  ASSERT_EQ(dll_->urldb_update(), WEBMOAT_OK);  // stores version 1 in the folder
  EXPECT_EQ(dll_->urldb_update_wait(), WEBMOAT_OK);
  EXPECT_EQ(update.calls, 1);
  EXPECT_EQ(update.result, WEBMOAT_OK);
  EXPECT_EQ(verdict_of(L"b.example"), 3);
}

TEST_F(ExportsTest, LongUrlsAreLoggedCutButClassifiedWhole) {
  ASSERT_TRUE(server_.offer("1"));
  dll_->init();
  point_at_feed_server();
  ASSERT_EQ(dll_->urldb_update(), WEBMOAT_OK);
  const std::wstring url = L"long.example/" + std::wstring(280, L'p');  // 293 characters: the key
  const std::wstring with_scheme = L"http://" + url + L"#frag";            // 305 characters
  sandbox_.clear_log();
  EXPECT_EQ(verdict_of(with_scheme.c_str()), 4);
  const std::string logged = "---WEBMOAT---qora_webmoat_classify = |" + std::string(with_scheme.begin(), with_scheme.end());
  EXPECT_NE(sandbox_.log().find("| " + logged.substr(0, 300) + " ||\r\n"), std::string::npos) << sandbox_.log();

  // Passwords and query values never reach the log; the lookup sees the URL as given.
  EXPECT_EQ(verdict_of(L"http://user:hunter2@a.example/"), 1);  // the host text keeps "user:hunter2@"
  EXPECT_EQ(verdict_of(L"https://bad.example/x/y?code=hunter3"), 4);
  EXPECT_EQ(verdict_of(L"http://a.example/?code=hunter4&state=s"), 2);
  EXPECT_EQ(sandbox_.log().find("hunter"), std::string::npos);
  EXPECT_NE(sandbox_.log().find("= |http://a.example/?code=***&state=*** ||\r\n"), std::string::npos);
}

TEST_F(ExportsTest, MultiByteUrlsAroundTheInlineBuffer) {
  ASSERT_TRUE(server_.offer("1"));
  dll_->init();
  point_at_feed_server();
  ASSERT_EQ(dll_->urldb_update(), WEBMOAT_OK);
  auto classify_mb = dll_->classify_mb;
  for (std::size_t length : {127u, 128u}) {
    SCOPED_TRACE(length);
    std::string url = "a.example/";
    url += std::string(length - url.size(), 'q');
    ASSERT_EQ(url.size(), length);
    int32_t verdict = 0;
    EXPECT_EQ(classify_mb(url.c_str(), &verdict), WEBMOAT_OK);
    EXPECT_EQ(verdict, 2);
  }
  int32_t verdict = 0;
  EXPECT_EQ(classify_mb(nullptr, &verdict), WEBMOAT_OK);
  EXPECT_EQ(verdict, 1);
  EXPECT_EQ(classify_mb("a.example", nullptr), WEBMOAT_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(sandbox_.log().find("| ---WEBMOAT---qora_webmoat_classify_mb = |a.example ||"), std::string::npos);
}

TEST_F(ExportsTest, HoverlensThroughTheMakersComponent) {
  const std::wstring standin =
      L"Z:" + webmoat::test::env_text(L"WEBMOAT_BINARY_DIR") + L"/tests/integration/qora_api_standin.dll";
  webmoat::test::ScopedComponentRegistration registration;
  auto hoverlens = dll_->hoverlens_is_enabled;
  EXPECT_EQ(hoverlens(), 0);  // no component registered

  HMODULE component = LoadLibraryW(standin.c_str());
  ASSERT_NE(component, nullptr);
  auto configure = reinterpret_cast<void(__cdecl*)(int32_t, int32_t, int32_t)>(GetProcAddress(component, "standin_configure"));
  ASSERT_TRUE(registration.register_at(standin));
  configure(0, 0, 2);
  EXPECT_EQ(hoverlens(), 2);
  configure(0, 0, 256);
  EXPECT_EQ(hoverlens(), 0);
  registration.clear();
  dll_.unload();  // releases the component's object at unload
  FreeLibrary(component);
}

TEST_F(ExportsTest, UnloadWithABackgroundThreadStillRunning) {
  ASSERT_TRUE(server_.offer("1"));
  dll_->init();
  ASSERT_EQ(dll_->urldb_update_async(nullptr, nullptr), WEBMOAT_OK);
  Sleep(100);
  // The background wait holds the module until it ends: FreeLibrary returns at once,
  // and the module leaves the process once the wait is over.
  dll_.unload();
  for (int i = 0; i < 2000 && GetModuleHandleW(L"webmoat.dll") != nullptr; ++i) Sleep(10);
  EXPECT_EQ(GetModuleHandleW(L"webmoat.dll"), nullptr);
  ASSERT_TRUE(dll_.load(dll_path()));
  EXPECT_EQ(verdict_of(L"a.example"), -100 - WEBMOAT_ERROR_NOT_INITIALIZED);  // a fresh module
}

// A host that unloads the library while a background initialisation decodes a large
// feed on several threads: the unload completes once those threads have left the
// module, nothing crashes or hangs, and a later load starts from scratch.
TEST_F(ExportsTest, UnloadWhileABackgroundInitDecodes) {
  std::string text;
  for (int i = 0; text.size() < 12000000; ++i) text += "host" + std::to_string(i * 7919 % 1000003) + ".example/p/\t3\n";
  const std::string feed = webmoat::test::feed_file_bytes(text);
  ASSERT_FALSE(feed.empty());
  ASSERT_TRUE(CreateDirectoryW((sandbox_.feed_folder() + L"\\..").c_str(), nullptr) ||
              GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(CreateDirectoryW(sandbox_.feed_folder().c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(webmoat::test::write_file(sandbox_.feed_folder() + L"\\l_7.db", feed));
  ASSERT_TRUE(sandbox_.set_string(L"version", L"7"));
  ASSERT_TRUE(sandbox_.set_string(L"7_sig", L""));

  ASSERT_EQ(dll_->init_async(nullptr, nullptr, nullptr), WEBMOAT_OK);
  Sleep(40);  // the feed is being decoded now
  dll_.unload();
  for (int i = 0; i < 2000 && GetModuleHandleW(L"webmoat.dll") != nullptr; ++i) Sleep(10);
  EXPECT_EQ(GetModuleHandleW(L"webmoat.dll"), nullptr);
  ASSERT_TRUE(dll_.load(dll_path()));
  EXPECT_EQ(verdict_of(L"host0.example/p/"), -100 - WEBMOAT_ERROR_NOT_INITIALIZED);
}

}  // namespace
