// webmoat.dll updating from Debian's nginx with the configuration of `webmoat-feed nginx`
// (tests/net/run_with_nginx.py starts it): a first full download, then the line-diff
// patch to the next version, then the answer that the feed is current; and a client two
// versions behind a store pruned under the running nginx.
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
