// webmoat.dll updating from Debian's nginx with the configuration of `webmoat-feed nginx`
// (tests/net/run_with_nginx.py starts it): a first full download, then the line-diff
// patch to the next version, then the answer that the feed is current; over http, and
// over https with the run's own CA, where every certificate the client must not trust
// and every way back to plain http is refused with the installed feed intact; and a
// client two versions behind a store pruned under the running nginx.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "api/webmoat.h"
#include "support/feed_fixture.h"
#include "support/feed_servers.h"
#include "support/loaded_dll.h"

namespace {

class NginxUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::wstring dll = L"Z:" + webmoat::test::env_text(L"WEBMOAT_BINARY_DIR") + L"/webmoat.dll";
    ASSERT_TRUE(dll_.load(dll));
    ASSERT_TRUE(dll_.complete());
  }
  int32_t update_from(const wchar_t* variable) {
    const std::wstring url = webmoat::test::env_text(variable);
    EXPECT_FALSE(url.empty()) << "run through tests/net/run_with_nginx.py";
    EXPECT_EQ(dll_->set_feed_server_url(url.c_str()), WEBMOAT_OK);
    return dll_->urldb_update();
  }
  int32_t verdict_of(const wchar_t* url) {
    int32_t verdict = -1;
    const int32_t result = dll_->classify(url, &verdict);
    return result == WEBMOAT_OK ? verdict : -100 - result;
  }

  webmoat::test::SandboxProduct sandbox_;
  webmoat::test::LoadedDll dll_;
};

TEST_F(NginxUpdateTest, FullUpdateThenPatchThenCurrent) {
  EXPECT_EQ(dll_->init(), WEBMOAT_ERROR_STREAM);  // nothing stored yet
  ASSERT_EQ(update_from(L"WEBMOAT_NGINX_URL_1"), WEBMOAT_OK);
  EXPECT_EQ(sandbox_.string_value(L"version"), L"1");
  EXPECT_EQ(verdict_of(L"http://a.example/"), 2);
  EXPECT_EQ(verdict_of(L"b.example"), 3);
  EXPECT_EQ(verdict_of(L"host40.example/moved/x"), 2 + 40 % 3);  // through its host

  ASSERT_EQ(update_from(L"WEBMOAT_NGINX_URL_2"), WEBMOAT_OK);
  EXPECT_EQ(sandbox_.string_value(L"version"), L"2");
  EXPECT_NE(sandbox_.log().find("1-to-2.update"), std::string::npos) << "the update took no patch";
  EXPECT_EQ(verdict_of(L"a.example"), 4);
  EXPECT_EQ(verdict_of(L"b.example"), 1);
  EXPECT_EQ(verdict_of(L"new.example"), 2);
  EXPECT_EQ(verdict_of(L"host40.example/moved/x"), 4);
  EXPECT_EQ(verdict_of(L"host40.example"), 1);
  EXPECT_EQ(verdict_of(L"host41.example"), 2 + 41 % 3);

  ASSERT_EQ(update_from(L"WEBMOAT_NGINX_URL_2"), WEBMOAT_OK);  // answered 200: current
  EXPECT_EQ(sandbox_.string_value(L"version"), L"2");
}

// Each refusal offers version 2 to a client on version 1, which stays as it was: the
// version, its file and its verdicts. The result codes are those of a failed request
// (2, with WinINet's error in the log) and of an unusable answer (6).
TEST_F(NginxUpdateTest, HttpsUpdatesAndRefusesWhatItMustNotTrust) {
  EXPECT_EQ(dll_->init(), WEBMOAT_ERROR_STREAM);  // nothing stored yet
  ASSERT_EQ(update_from(L"WEBMOAT_NGINX_HTTPS_URL_1"), WEBMOAT_OK) << sandbox_.log();
  EXPECT_EQ(sandbox_.string_value(L"version"), L"1");
  EXPECT_EQ(verdict_of(L"a.example"), 2);
  const std::wstring installed = sandbox_.feed_folder() + L"\\l_1.db";

  struct Row {
    const char* name;
    const wchar_t* variable;
    int32_t result;
    const char* logged;
  };
  const Row rows[] = {
      {"certificate for another name", L"WEBMOAT_NGINX_HTTPS_WRONG_NAME", WEBMOAT_ERROR_HTTP_REQUEST,
       "HttpSendRequestW error = |12038"},
      {"expired certificate", L"WEBMOAT_NGINX_HTTPS_EXPIRED", WEBMOAT_ERROR_HTTP_REQUEST,
       "HttpSendRequestW error = |12037"},
      // Windows names this one 12045 (ERROR_INTERNET_INVALID_CA) too; Wine reports a
      // chain that ends in an unknown CA as a failed revocation check (12057).
      {"certificate from an untrusted CA", L"WEBMOAT_NGINX_HTTPS_UNTRUSTED", WEBMOAT_ERROR_HTTP_REQUEST,
       "HttpSendRequestW error = |12057"},
      {"self-signed certificate", L"WEBMOAT_NGINX_HTTPS_SELF_SIGNED", WEBMOAT_ERROR_HTTP_REQUEST,
       "HttpSendRequestW error = |12045"},
      {"http Location on the query's 302", L"WEBMOAT_NGINX_HTTPS_TO_HTTP_LOCATION", WEBMOAT_ERROR_HTTP_RESPONSE,
       "FeedUpdater::download_feed refusing a Location from https to http = |http://localhost:"},
      {"download redirected to http", L"WEBMOAT_NGINX_HTTPS_TO_HTTP_REDIRECT", WEBMOAT_ERROR_HTTP_RESPONSE,
       "HttpClient::download_to_file refusing a redirect from https to http = |http://localhost:"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sandbox_.clear_log();
    EXPECT_EQ(update_from(row.variable), row.result);
    EXPECT_NE(sandbox_.log().find(row.logged), std::string::npos) << sandbox_.log();
    EXPECT_EQ(sandbox_.string_value(L"version"), L"1");
    EXPECT_NE(GetFileAttributesW(installed.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW((sandbox_.feed_folder() + L"\\l_2.db").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(verdict_of(L"a.example"), 2);
    EXPECT_EQ(dll_->init(), WEBMOAT_OK);  // what is installed still loads
    EXPECT_EQ(verdict_of(L"b.example"), 3);
  }

  ASSERT_EQ(update_from(L"WEBMOAT_NGINX_HTTPS_URL_2"), WEBMOAT_OK) << sandbox_.log();
  EXPECT_EQ(sandbox_.string_value(L"version"), L"2");
  EXPECT_NE(sandbox_.log().find("1-to-2.update"), std::string::npos) << "the update took no patch";
  EXPECT_EQ(verdict_of(L"a.example"), 4);
  EXPECT_EQ(verdict_of(L"b.example"), 1);
  EXPECT_EQ(verdict_of(L"host40.example/moved/x"), 4);
  ASSERT_EQ(update_from(L"WEBMOAT_NGINX_HTTPS_URL_2"), WEBMOAT_OK);  // answered 200: current
  EXPECT_EQ(sandbox_.string_value(L"version"), L"2");
}

// The configuration still names the patch 1-to-3, which the prune removed: the client
// is offered the full feed of version 3 instead of a file that is gone.
TEST_F(NginxUpdateTest, TwoVersionsBehindAfterAPruneWithoutReload) {
  EXPECT_EQ(dll_->init(), WEBMOAT_ERROR_STREAM);  // nothing stored yet
  ASSERT_EQ(update_from(L"WEBMOAT_NGINX_URL_1"), WEBMOAT_OK);
  EXPECT_EQ(sandbox_.string_value(L"version"), L"1");
  ASSERT_EQ(update_from(L"WEBMOAT_NGINX_URL_3"), WEBMOAT_OK);
  EXPECT_EQ(sandbox_.string_value(L"version"), L"3");
  EXPECT_EQ(sandbox_.log().find("1-to-3.update"), std::string::npos) << "offered the pruned patch";
  EXPECT_EQ(verdict_of(L"a.example"), 3);
  EXPECT_EQ(verdict_of(L"third.example"), 4);
  EXPECT_EQ(verdict_of(L"b.example"), 1);
}

}  // namespace
