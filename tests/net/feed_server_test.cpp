// The HTTP client in the feed exchange with the reference feed server
// (tools/webmoat-feed-server), which CTest starts on versions 1 and 2 with the patch
// from 1 to 2.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "net/http_client.h"
#include "support/temp_folder.h"

namespace webmoat {
namespace {

namespace fs = std::filesystem;

// getenv returns null for a variable that is not set, and building a std::string from null is
// undefined, so unset and empty both come back as "".
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Widens byte by byte, which is right for ASCII text such as these URLs but not for UTF-8 beyond
// it.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A Linux path as Wine sees it.
fs::path wine_path(const std::string& linux_path) {
  // For example, "/tmp/feeds/2.db" becomes "Z:\tmp\feeds\2.db".
  std::string path = "Z:" + linux_path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return fs::path(path);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FeedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    query_url_ = environment("WEBMOAT_FEED_SERVER_URL");
    // A fatal failure in SetUp keeps the test body from running, so without the server a test
    // stops here with the hint.
    ASSERT_FALSE(query_url_.empty()) << "run through tests/support/run_with_test_server.py";
    published_ = wine_path(environment("WEBMOAT_FEED_SERVER_DIR"));
    base_ = "http://127.0.0.1:" + environment("WEBMOAT_FEED_SERVER_PORT");
  }

  std::string query_url_;
  fs::path published_;
  std::string base_;
  test::TempFolder scratch_;
  // Built from scratch_, so it must stay declared after it: members are initialised in declaration
  // order.
  const fs::path download_ = fs::path(scratch_.path()) / "download";
};

TEST_F(FeedServerTest, QueryThenDownload) {
  struct Row {
    const char* name;
    const wchar_t* version;  // null: no version header
    bool supports_patches;
    int status;
    const char* download;  // path below the server, empty for a 200
    bool incremental;
  } rows[] = {
      {"nothing installed", nullptr, true, 302, "/feeds/2.db", false},
      {"previous version", L"1", true, 302, "/patches/1-to-2.update", true},
      {"previous version, no patches", L"1", false, 302, "/feeds/2.db", false},
      {"version without a patch", L"0.9", true, 302, "/feeds/2.db", false},
      {"latest version", L"2", true, 200, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new client for each row, because added headers stay with a client and the version of one
    // row would otherwise be sent by the next.
    HttpClient client;
    client.open(L"Qora Webmoat");
    client.add_header(L"X-QORA-Webmoat-Format", L"1");
    if (row.supports_patches) client.add_header(L"X-QORA-Webmoat-Supports-Patches", L"Yes");
    if (row.version) client.add_header(L"X-QORA-Webmoat-Version", row.version);

    int status = -1;
    std::wstring location;
    ASSERT_EQ(client.post(widen(query_url_), status, location), WEBMOAT_OK);
    ASSERT_EQ(status, row.status);
    std::wstring interval, version, incremental;
    EXPECT_EQ(client.query_custom_header(L"X-QORA-Webmoat-Interval", interval), WEBMOAT_OK);
    EXPECT_EQ(interval, L"24");
    // The header's presence alone marks a patch, so the result code is compared and the value is
    // ignored.
    EXPECT_EQ(client.query_custom_header(L"X-QORA-Webmoat-Incremental", incremental),
              row.incremental ? WEBMOAT_OK : WEBMOAT_ERROR_HTTP_RESPONSE);
    // A 200 means the installed version is current: there is no Location and nothing to download.
    if (row.status == 200) {
      EXPECT_EQ(location, L"");
      continue;
    }
    EXPECT_EQ(client.query_custom_header(L"X-QORA-Webmoat-Version", version), WEBMOAT_OK);
    EXPECT_EQ(version, L"2");
    EXPECT_EQ(location, widen(base_ + row.download));

    ASSERT_EQ(client.download_to_file(location, download_.wstring()), WEBMOAT_OK);
    // The leading slash has to go first, since joining a rooted path would discard the published
    // folder. "/feeds/2.db" is appended as "feeds\2.db".
    const fs::path served = published_ / fs::path(row.download).relative_path().make_preferred();
    const std::string expected = read_file(served);
    // read_file gives "" for a file it cannot open, so without this check two missing files would
    // compare as equal.
    EXPECT_FALSE(expected.empty()) << served;
    EXPECT_EQ(read_file(download_), expected);
  }
}

TEST_F(FeedServerTest, UnpublishedDownloadIsAnError) {
  HttpClient client;
  client.open(L"Qora Webmoat");
  // The server publishes versions 1 and 2, so feed 3 is refused, and the error must not leave a
  // file behind.
  EXPECT_EQ(client.download_to_file(widen(base_ + "/feeds/3.db"), download_.wstring()),
            WEBMOAT_ERROR_HTTP_RESPONSE);
  EXPECT_FALSE(fs::exists(download_));
}

// A download cut short goes on where it stopped while the server still has the body it
// began; once the body has changed (or its validator is unknown), the whole file comes.
TEST_F(FeedServerTest, DownloadGoesOnFromWhereItStopped) {
  const std::wstring url = widen(base_ + "/feeds/2.db");
  const std::string whole = read_file(published_ / "feeds" / "2.db");
  ASSERT_GT(whole.size(), 20u);
  HttpClient client;
  client.open(L"Qora Webmoat");
  BodyReport first;
  ASSERT_EQ(client.download_to_file(url, download_.wstring(), nullptr, &first), WEBMOAT_OK);
  ASSERT_FALSE(first.validator.empty());
  EXPECT_EQ(first.size, whole.size());
  EXPECT_EQ(first.have, whole.size());
  EXPECT_FALSE(first.resumed);

  struct Row {
    const char* name;
    std::wstring validator;
    bool resumed;
  } rows[] = {
      {"the same body", first.validator, true},
      {"another body", L"\"0-0\"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t cut = whole.size() * 9 / 10;
    {
      std::ofstream out(download_, std::ios::binary | std::ios::trunc);
      out.write(whole.data(), static_cast<std::streamsize>(cut));
    }
    const ResumePoint resume{cut, row.validator};
    BodyReport report;
    ASSERT_EQ(client.download_to_file(url, download_.wstring(), &resume, &report), WEBMOAT_OK);
    EXPECT_EQ(report.resumed, row.resumed);
    EXPECT_EQ(report.have, whole.size());
    EXPECT_EQ(read_file(download_), whole);
  }
}

}  // namespace
}  // namespace webmoat
