#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include "core/handle.h"
#include "feed/feed_store.h"
#include "feed/feed_updater.h"
#include "support/registry_fixture.h"
#include "support/temp_folder.h"

namespace webmoat {
namespace {

std::wstring local_app_data() {
  wchar_t folder[MAX_PATH] = {};
  SHGetSpecialFolderPathW(nullptr, folder, CSIDL_LOCAL_APPDATA, FALSE);
  return folder;
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

class FeedStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.set(L"TEMP", log_folder_.path());
    product_name_ = L"WebmoatTest" + std::to_wstring(GetCurrentProcessId());
  }
  void TearDown() override { test::TempFolder::remove_tree(local_app_data() + L"\\" + product_name_); }
  std::string log() const { return test::read_file(log_folder_.path() + L"\\toolbar_log.txt"); }
  std::wstring feed_folder() const { return local_app_data() + L"\\" + product_name_ + L"\\Webmoat"; }

  test::ScratchKey scratch_;
  test::ScopedProductName product_;
  test::TempFolder log_folder_;
  test::ScopedEnv env_;
  std::wstring product_name_;
  // A store works its folder out when it is made, as each operation makes its own.
  FeedStore store() const { return FeedStore(scratch_.path()); }
};

TEST_F(FeedStoreTest, PathsWithProductName) {
  product_.set(L"Acme");
  const std::wstring folder = local_app_data() + L"\\Acme\\Webmoat";
  EXPECT_EQ(store().make_path(FeedStore::PathTo::version_file, L"42"), folder + L"\\l_42.db");
  EXPECT_EQ(store().make_path(FeedStore::PathTo::folder), folder);
  EXPECT_EQ(store().patch_path(L"41", L"42"), folder + L"\\l_41-to-42.update");
  EXPECT_EQ(store().make_path(FeedStore::PathTo::version_file, L""), folder + L"\\l_.db");
  const std::string lines = log();
  EXPECT_NE(lines.find("---WEBMOAT---Webmoat FeedUpdater::make_path = |" + narrow(folder) + "\\l_42.db ||"),
            std::string::npos);
  EXPECT_NE(lines.find("---WEBMOAT---Webmoat FeedUpdater::make_path2 = |" + narrow(folder) + "\\l_41-to-42.update ||"),
            std::string::npos);
  EXPECT_EQ(lines.find("take d"), std::string::npos);
  EXPECT_EQ(sig_value_name(L"42"), L"42_sig");
  EXPECT_EQ(sig_value_name(L""), L"_sig");
}

TEST_F(FeedStoreTest, DefaultFolderWhenProductNameEmptyOrMissing) {
  for (bool missing : {true, false}) {
    SCOPED_TRACE(missing ? "missing" : "empty");
    if (missing) {
      product_.remove();
    } else {
      product_.set(L"");
    }
    DeleteFileW((log_folder_.path() + L"\\toolbar_log.txt").c_str());
    const std::wstring folder = local_app_data() + L"\\Qora Lumen\\Webmoat";
    EXPECT_EQ(store().make_path(FeedStore::PathTo::version_file, L"42"), folder + L"\\l_42.db");
    EXPECT_EQ(store().patch_path(L"41", L"42"), folder + L"\\l_41-to-42.update");
    const std::string lines = log();
    EXPECT_NE(lines.find("| ---WEBMOAT---FeedUpdater::make_path take diffault ||"), std::string::npos) << lines;
    EXPECT_NE(lines.find("| ---WEBMOAT---FeedUpdater::make_path take default ||"), std::string::npos);
  }
}

TEST_F(FeedStoreTest, MakeFeedDirOnMissingAndExistingLevels) {
  product_.set(product_name_);
  ASSERT_EQ(GetFileAttributesW(feed_folder().c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(store().make_feed_dir(), WEBMOAT_OK);
  EXPECT_NE(GetFileAttributesW(feed_folder().c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_EQ(store().make_feed_dir(), WEBMOAT_OK);  // both levels exist

  const std::string lines = log();
  EXPECT_NE(lines.find("---WEBMOAT---FeedUpdater::make_feed_dir search_path = |" + narrow(local_app_data()) + "\\" +
                       narrow(product_name_) + " ||"),
            std::string::npos);
  EXPECT_NE(lines.find("---WEBMOAT---FeedUpdater::make_feed_dir ss_path = |" + narrow(feed_folder()) + " ||"),
            std::string::npos);

  // A first level that cannot be created (a name longer than a folder name may be): 3,
  // and the deeper one is not tried.
  product_.set(std::wstring(300, L'x'));
  DeleteFileW((log_folder_.path() + L"\\toolbar_log.txt").c_str());
  EXPECT_EQ(store().make_feed_dir(), WEBMOAT_ERROR_FILE);
  EXPECT_EQ(log().find("ss_path"), std::string::npos);
}

TEST_F(FeedStoreTest, MakeFeedDirDefaultLogsRegistryMessage) {
  product_.remove();
  EXPECT_EQ(store().make_feed_dir(), WEBMOAT_OK);
  EXPECT_NE(log().find("| ---WEBMOAT---FeedUpdater::make_feed_dir() WEBMOAT_ERROR_REGISTRY ||"), std::string::npos);
}

TEST_F(FeedStoreTest, InstalledVersionAndSignature) {
  product_.set(product_name_);
  std::wstring version = L"kept", path = L"kept", sig = L"kept";
  EXPECT_EQ(store().get_current_version(version), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(version, L"kept");
  EXPECT_EQ(store().get_path(path), WEBMOAT_ERROR_STREAM);
  EXPECT_EQ(path, L"kept");
  EXPECT_EQ(store().get_sig(sig), WEBMOAT_ERROR_REGISTRY);
  EXPECT_NE(log().find("---WEBMOAT---FeedUpdater::get_current_version version = |kept ||"), std::string::npos);

  ASSERT_TRUE(scratch_.set_string(L"version", L"42"));
  EXPECT_EQ(store().get_current_version(version), WEBMOAT_OK);
  EXPECT_EQ(version, L"42");
  EXPECT_EQ(store().get_path(path), WEBMOAT_OK);
  EXPECT_EQ(path, feed_folder() + L"\\l_42.db");
  EXPECT_EQ(store().get_sig(sig), WEBMOAT_ERROR_REGISTRY);  // "42_sig" missing
  ASSERT_TRUE(scratch_.set_string(L"42_sig", L""));
  EXPECT_EQ(store().get_sig(sig), WEBMOAT_OK);
  EXPECT_EQ(sig, L"");
}

TEST_F(FeedStoreTest, DiscardVersion) {
  product_.set(product_name_);
  ASSERT_EQ(store().make_feed_dir(), WEBMOAT_OK);
  ASSERT_TRUE(test::write_file(feed_folder() + L"\\l_41.db", "feed"));
  ASSERT_TRUE(test::write_file(feed_folder() + L"\\l_41-to-42.update", "patch"));
  ASSERT_TRUE(scratch_.set_string(L"41_sig", L""));
  EXPECT_EQ(store().discard_version(L"41"), WEBMOAT_OK);
  EXPECT_EQ(GetFileAttributesW((feed_folder() + L"\\l_41.db").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW((feed_folder() + L"\\l_41-to-42.update").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(scratch_.has_value(L"41_sig"));

  // File already gone, value present: the value goes.
  ASSERT_TRUE(scratch_.set_string(L"43_sig", L""));
  EXPECT_EQ(store().discard_version(L"43"), WEBMOAT_OK);
  EXPECT_FALSE(scratch_.has_value(L"43_sig"));
  // File held by another opener (no delete sharing): it stays, and so does the value that
  // names it to a later clean-up.
  ASSERT_TRUE(test::write_file(feed_folder() + L"\\l_45.db", "feed"));
  ASSERT_TRUE(scratch_.set_string(L"45_sig", L""));
  {
    const UniqueFile holder(CreateFileW((feed_folder() + L"\\l_45.db").c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);
    EXPECT_EQ(store().discard_version(L"45"), WEBMOAT_ERROR_FILE);
    EXPECT_TRUE(scratch_.has_value(L"45_sig"));
  }
  EXPECT_EQ(store().discard_version(L"45"), WEBMOAT_OK);
  EXPECT_FALSE(scratch_.has_value(L"45_sig"));
  // Nothing of the version left: the value deletion fails.
  ASSERT_TRUE(test::write_file(feed_folder() + L"\\l_44.db", "feed"));
  EXPECT_EQ(store().discard_version(L"44"), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(GetFileAttributesW((feed_folder() + L"\\l_44.db").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FeedStoreTest, ConstructorLogsSettingsWithMaskedUrl) {
  FeedUpdater updater(scratch_.path(), L"http://me:pw@feeds.example/x", false);
  EXPECT_NE(log().find("---WEBMOAT---FeedUpdater::FeedUpdater registry_path = |" + narrow(scratch_.path()) + " ||"),
            std::string::npos);
  EXPECT_NE(log().find("---WEBMOAT---FeedUpdater::FeedUpdater update_url = |http://me:***@feeds.example/x ||"),
            std::string::npos);
  EXPECT_EQ(updater.update_url(), L"http://me:pw@feeds.example/x");
}

}  // namespace
}  // namespace webmoat
