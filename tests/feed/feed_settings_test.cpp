// The settings key's values through FeedSettings: the names, registry types and
// defaults the library and its tools agree on, read from and written to a scratch key.
#include "feed/feed_settings.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/registry_fixture.h"
#include "support/temp_folder.h"
#include "webmoat_build_settings.h"

namespace webmoat {
namespace {

class FeedSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.set(L"TEMP", log_folder_.path());
    ASSERT_EQ(settings_.open(scratch_.path(), FeedSettings::Access::write), WEBMOAT_OK);
  }
  std::string log() const { return test::read_file(log_folder_.path() + L"\\toolbar_log.txt"); }
  std::optional<SYSTEMTIME> time_value(const wchar_t* name) const {
    SYSTEMTIME time{};
    DWORD size = sizeof time;
    if (RegGetValueW(HKEY_CURRENT_USER, scratch_.path().c_str(), name, RRF_RT_REG_BINARY, nullptr, &time, &size) !=
            ERROR_SUCCESS ||
        size != sizeof time)
      return std::nullopt;
    return time;
  }

  test::ScratchKey scratch_;
  test::TempFolder log_folder_;
  test::ScopedEnv env_;
  FeedSettings settings_;
};

TEST_F(FeedSettingsTest, DefaultsOfAnEmptyKey) {
  const std::wstring built_in = std::wstring(L"http://") + build::kDefaultFeedHost + L"/Services/qfd.asmx/GetFile";
  EXPECT_EQ(settings_.update_url(), built_in);
  EXPECT_NE(log().find("| ---WEBMOAT---FeedManager::get_update_url() - take default. ||"), std::string::npos);
  EXPECT_TRUE(settings_.server_interval());
  std::wstring version = L"kept";
  EXPECT_EQ(settings_.read_version(version), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(settings_.read_obsolete(version), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(settings_.read_signature(L"1", version), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(version, L"kept");
  EXPECT_TRUE(settings_.signed_versions().empty());
  EXPECT_FALSE(settings_.installed_sequence());
  EXPECT_EQ(settings_.stored_interval(), 0u);
  EXPECT_FALSE(settings_.retry_pending());
  EXPECT_EQ(settings_.clear_retry_pending(), WEBMOAT_ERROR_REGISTRY);  // nothing to delete
  EXPECT_EQ(settings_.delete_version(), WEBMOAT_ERROR_REGISTRY);

  // A key that is not open reads as the defaults and writes nothing.
  FeedSettings closed;
  EXPECT_TRUE(closed.server_interval());
  EXPECT_EQ(closed.write_version(L"1"), WEBMOAT_ERROR_REGISTRY);
  EXPECT_EQ(closed.open_existing(scratch_.path() + L"\\missing", FeedSettings::Access::read), WEBMOAT_ERROR_REGISTRY);
}

TEST_F(FeedSettingsTest, EachValueUnderItsNameAndType) {
  const SYSTEMTIME last{2011, 3, 3, 2, 10, 15, 0, 0};  // Wednesday 2 March
  const SYSTEMTIME next{2011, 3, 4, 3, 10, 15, 0, 0};
  FeedStatement statement;
  statement.sequence = 12;
  statement.version = L"v 2";
  statement.sha256.fill(0xAB);
  ASSERT_EQ(settings_.write_update_url(L"http://feeder:hunter2@feeds.example/x"), WEBMOAT_OK);
  ASSERT_EQ(settings_.write_server_interval(false), WEBMOAT_OK);
  ASSERT_EQ(settings_.write_version(L"2"), WEBMOAT_OK);
  ASSERT_EQ(settings_.write_signature(L"2", L"statement"), WEBMOAT_OK);
  ASSERT_EQ(settings_.write_sequence(statement, L"key-a"), WEBMOAT_OK);
  ASSERT_EQ(settings_.write_obsolete(L"1"), WEBMOAT_OK);
  ASSERT_EQ(settings_.write_last_update(last), WEBMOAT_OK);
  ASSERT_EQ(settings_.write_next_update(next), WEBMOAT_OK);
  ASSERT_EQ(settings_.write_interval(720), WEBMOAT_OK);
  ASSERT_EQ(settings_.mark_retry_pending(), WEBMOAT_OK);

  EXPECT_EQ(scratch_.string_value(L"url"), L"http://feeder:hunter2@feeds.example/x");
  EXPECT_EQ(log().find("hunter2"), std::string::npos);  // the log gets the URL masked
  EXPECT_NE(log().find("write_key val = |http://feeder:***@feeds.example/x ||"), std::string::npos);
  EXPECT_EQ(scratch_.dword_value(L"serverInterval"), 0u);
  EXPECT_EQ(scratch_.string_value(L"version"), L"2");
  EXPECT_EQ(scratch_.string_value(L"2_sig"), L"statement");
  std::wstring digest_hex;
  for (int i = 0; i < 32; ++i) digest_hex += L"ab";
  EXPECT_EQ(scratch_.string_value(L"sequence"), L"12 " + digest_hex + L" v 2");
  EXPECT_EQ(scratch_.string_value(L"sequenceKey"), L"key-a");
  EXPECT_EQ(scratch_.string_value(L"obsolete"), L"1");
  ASSERT_TRUE(time_value(L"lastUpdate"));
  EXPECT_EQ(time_value(L"lastUpdate")->wDay, 2);
  ASSERT_TRUE(time_value(L"nextUpdate"));
  EXPECT_EQ(time_value(L"nextUpdate")->wDay, 3);
  EXPECT_EQ(scratch_.dword_value(L"interval"), 720u);
  EXPECT_EQ(scratch_.dword_value(L"failures"), 1u);

  EXPECT_EQ(settings_.update_url(), L"http://feeder:hunter2@feeds.example/x");
  EXPECT_FALSE(settings_.server_interval());
  std::wstring text;
  EXPECT_EQ(settings_.read_version(text), WEBMOAT_OK);
  EXPECT_EQ(text, L"2");
  EXPECT_EQ(settings_.read_signature(L"2", text), WEBMOAT_OK);
  EXPECT_EQ(text, L"statement");
  EXPECT_EQ(settings_.read_obsolete(text), WEBMOAT_OK);
  EXPECT_EQ(text, L"1");
  const std::optional<InstalledSequence> installed = settings_.installed_sequence();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->sequence, 12u);
  EXPECT_EQ(installed->version, L"v 2");
  EXPECT_EQ(installed->sha256, digest_hex);
  EXPECT_EQ(settings_.stored_interval(), 720u);
  EXPECT_TRUE(settings_.retry_pending());
  EXPECT_EQ(settings_.clear_retry_pending(), WEBMOAT_OK);
  EXPECT_FALSE(scratch_.has_value(L"failures"));
  EXPECT_EQ(settings_.delete_signature(L"2"), WEBMOAT_OK);
  EXPECT_FALSE(scratch_.has_value(L"2_sig"));
  EXPECT_EQ(settings_.delete_version(), WEBMOAT_OK);
  EXPECT_FALSE(scratch_.has_value(L"version"));
}

TEST_F(FeedSettingsTest, StoredTextsThatNameNoVersionOrSequence) {
  // A version text that could name another folder, a device or a stream is no version.
  for (const wchar_t* unsafe : {L"..\\..\\x", L"a/b", L"c:x", L"a\tb", L"a?b"}) {
    ASSERT_TRUE(scratch_.set_string(L"version", unsafe));
    ASSERT_TRUE(scratch_.set_string(L"obsolete", unsafe));
    std::wstring version = L"kept";
    EXPECT_EQ(settings_.read_version(version), WEBMOAT_ERROR_REGISTRY);
    EXPECT_EQ(settings_.read_obsolete(version), WEBMOAT_ERROR_REGISTRY);
    EXPECT_EQ(version, L"kept");
  }
  EXPECT_NE(log().find("---WEBMOAT---FeedUpdater refusing stored version text = |a/b ||"), std::string::npos);

  const std::wstring hex(64, L'0');
  struct Row {
    const char* name;
    std::wstring text;
    bool taken;
  } rows[] = {
      {"the form written", L"9 " + hex + L" v", true},
      {"19 digits", L"1234567890123456789 " + hex + L" v", true},
      {"20 digits", L"12345678901234567890 " + hex + L" v", false},
      {"no sequence", L" " + hex + L" v", false},
      {"a sign", L"+9 " + hex + L" v", false},
      {"a short digest", L"9 " + hex.substr(1) + L" v", false},
      {"no version", L"9 " + hex, false},
      {"one word", L"nonsense", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(scratch_.set_string(L"sequence", row.text));
    EXPECT_EQ(settings_.installed_sequence().has_value(), row.taken);
  }
  EXPECT_NE(log().find("---WEBMOAT---FeedUpdater ignoring a \"sequence\" value it did not write = |nonsense ||"),
            std::string::npos);
}

TEST_F(FeedSettingsTest, SignedVersionsAreTheSignatureValuesNamed) {
  for (const wchar_t* name : {L"1_sig", L"V2_SIG", L"_sig", L"sig", L"3_sig_x", L"version"}) {
    ASSERT_TRUE(scratch_.set_string(name, L""));
  }
  std::vector<std::wstring> versions = settings_.signed_versions();
  std::sort(versions.begin(), versions.end());
  // Value names compare without case, as the registry does; "_sig" alone names no version.
  EXPECT_EQ(versions, (std::vector<std::wstring>{L"1", L"V2"}));
  EXPECT_EQ(sig_value_name(L"42"), L"42_sig");
}

}  // namespace
}  // namespace webmoat
