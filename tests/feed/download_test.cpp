// The exchange with the feed server, against the scriptable test server.
#include <gtest/gtest.h>

#include "feed/feed_updater.h"
#include "support/feed_fixture.h"
#include "support/feed_servers.h"

namespace webmoat {
namespace {

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

class DownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.port(), 0u);
    ASSERT_TRUE(server_.reset()) << server_.error();
    ASSERT_EQ(updater_.store().make_feed_dir(), WEBMOAT_OK);
  }
  void script(const std::string& json) { ASSERT_TRUE(server_.script(json)) << server_.error(); }
  std::string post_head() {
    std::string head;
    for (int i = 0; i < server_.request_count(); ++i) {
      if (server_.request_head(i, head) && head.rfind("POST ", 0) == 0) return head;
    }
    return std::string();
  }
  std::wstring file(const std::wstring& name) const { return sandbox_.feed_folder() + L"\\" + name; }

  test::SandboxProduct sandbox_;
  test::TestServer server_;
  std::wstring url_ = server_.url("/Services/qfd.asmx/GetFile");
  FeedUpdater updater_{sandbox_.settings_path(), url_, true};
  FeedUpdater no_interval_{sandbox_.settings_path(), url_, false};
};

TEST_F(DownloadTest, NoVersionInstalledSendsTwoHeaders) {
  script(R"({"status":200,"headers":[["X-QORA-Webmoat-Interval","6"]]})");
  DownloadInfo info;
  ASSERT_EQ(updater_.download_feed(info), WEBMOAT_OK);
  EXPECT_TRUE(info.up_to_date);
  EXPECT_EQ(info.interval, L"6");
  EXPECT_EQ(info.current_version, L"");
  const std::string head = post_head();
  EXPECT_EQ(head.rfind("POST /Services/qfd.asmx/GetFile HTTP/1.1\r\n", 0), 0u) << head;
  const std::size_t format = head.find("\r\nX-QORA-Webmoat-Format: 1\r\n");
  const std::size_t patches = head.find("\r\nX-QORA-Webmoat-Supports-Patches: Yes\r\n");
  EXPECT_NE(format, std::string::npos);
  EXPECT_NE(patches, std::string::npos);
  EXPECT_LT(format, patches);
  EXPECT_EQ(head.find("X-QORA-Webmoat-Version"), std::string::npos);
  EXPECT_NE(head.find("User-Agent: Qora Webmoat\r\n"), std::string::npos);
  EXPECT_EQ(server_.request_count(), 1);  // no GET after a 200
}

TEST_F(DownloadTest, IntervalHeaderRequiredOnlyWhenHonoured) {
  script(R"([{"status":200},{"status":200}])");
  DownloadInfo info;
  EXPECT_EQ(updater_.download_feed(info), WEBMOAT_ERROR_HTTP_RESPONSE);
  DownloadInfo other;
  EXPECT_EQ(no_interval_.download_feed(other), WEBMOAT_OK);
  EXPECT_TRUE(other.up_to_date);
  EXPECT_EQ(other.interval, L"");
}

TEST_F(DownloadTest, FullAndIncrementalDownloads) {
  ASSERT_TRUE(sandbox_.set_string(L"version", L"42"));
  script(R"([{"method":"POST","status":302,"headers":[["Location","{base}/full"],["X-QORA-Webmoat-Interval","24"],
             ["X-QORA-Webmoat-Version","43"]]},
            {"method":"GET","path":"/full","body":"full feed"},
            {"method":"POST","status":302,"headers":[["Location","{base}/patch"],["X-QORA-Webmoat-Interval","24"],
             ["X-QORA-Webmoat-Version","43"],["X-QORA-Webmoat-Incremental",""]]},
            {"method":"GET","path":"/patch","body":"a patch"}])");
  DownloadInfo full;
  ASSERT_EQ(updater_.download_feed(full), WEBMOAT_OK);
  EXPECT_FALSE(full.up_to_date);
  EXPECT_FALSE(full.incremental);
  EXPECT_EQ(full.version, L"43");
  EXPECT_EQ(full.current_version, L"42");
  // Under this process's own name: only the install renames it to l_43.db.
  EXPECT_EQ(full.new_file, file(L"l_43.db") + L"." + std::to_wstring(GetCurrentProcessId()) + L".download");
  EXPECT_EQ(test::read_file(full.new_file), "full feed");
  EXPECT_FALSE(exists(file(L"l_43.db")));
  EXPECT_NE(post_head().find("\r\nX-QORA-Webmoat-Version: 42\r\n"), std::string::npos);

  DownloadInfo patch;
  ASSERT_EQ(updater_.download_feed(patch), WEBMOAT_OK);
  EXPECT_TRUE(patch.incremental);  // present, even though empty
  EXPECT_EQ(test::read_file(file(L"l_42-to-43.update")), "a patch");
}

TEST_F(DownloadTest, UnexpectedAnswers) {
  struct Row {
    const char* name;
    std::string script;
    Result result;
  } rows[] = {
      {"304 to the POST", R"({"status":304})", WEBMOAT_ERROR_HTTP_RESPONSE},
      {"500 to the POST", R"({"status":500})", WEBMOAT_ERROR_HTTP_RESPONSE},
      {"302 without version",
       R"({"status":302,"headers":[["Location","{base}/x"],["X-QORA-Webmoat-Interval","24"]]})",
       WEBMOAT_ERROR_HTTP_RESPONSE},
      {"GET answered 404",
       R"([{"method":"POST","status":302,"headers":[["Location","{base}/gone"],["X-QORA-Webmoat-Interval","24"],
          ["X-QORA-Webmoat-Version","43"]]},{"method":"GET","status":404}])",
       WEBMOAT_ERROR_HTTP_RESPONSE},
      {"302 without Location",
       R"({"status":302,"headers":[["X-QORA-Webmoat-Interval","24"],["X-QORA-Webmoat-Version","43"]]})",
       WEBMOAT_ERROR_GENERAL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(server_.reset());
    script(row.script);
    sandbox_.clear_log();
    DownloadInfo info;
    EXPECT_EQ(updater_.download_feed(info), row.result);
    EXPECT_FALSE(exists(file(L"l_43.db")));
  }
  ASSERT_TRUE(server_.reset());
  script(R"({"status":500})");
  sandbox_.clear_log();
  DownloadInfo info;
  updater_.download_feed(info);
  EXPECT_EQ(sandbox_.count_in_log("---WEBMOAT---FeedUpdater::download_feed HTTP response error:  = |500 ||"), 1u);
}

TEST_F(DownloadTest, VersionTextsThatCouldLeaveTheFolderAreRefused) {
  for (const char* version : {"..\\\\..\\\\evil", "../evil", "C:evil", "43:stream", "a*b", "tab\\there", "x|y"}) {
    SCOPED_TRACE(version);
    ASSERT_TRUE(server_.reset());
    script(std::string(R"([{"method":"POST","status":302,"headers":[["Location","{base}/f"],)"
                       R"(["X-QORA-Webmoat-Interval","24"],["X-QORA-Webmoat-Version",")") +
           version + R"("]]},{"method":"GET","body":"payload","repeat":true}])");
    DownloadInfo info;
    EXPECT_EQ(updater_.download_feed(info), WEBMOAT_ERROR_HTTP_RESPONSE);
    EXPECT_EQ(server_.request_count(), 1);  // nothing downloaded
  }
  EXPECT_NE(sandbox_.log().find("refusing version text"), std::string::npos);
}

// A download cut short is kept and goes on from where it stopped, with "Range" and
// "If-Range", when the next offer is the same version from the same place and the
// server named the body; anything else starts afresh, and a range that does not
// continue the kept bytes throws them away.
TEST_F(DownloadTest, BrokenOffDownloadGoesOnFromWhereItStopped) {
  const std::string whole(100, 'w');
  const std::string other(100, 'o');
  const auto offer = [](const char* version, const char* path) {
    return std::string(R"({"method":"POST","status":302,"headers":[["Location","{base}/)") + path +
           R"("],["X-QORA-Webmoat-Interval","24"],["X-QORA-Webmoat-Version",")" + version + R"("]]})";
  };
  const auto get = [](const std::string& headers, const std::string& body, const std::string& more = "") {
    return R"({"method":"GET","headers":[)" + headers + R"(],"body":")" + body + "\"" + more + "}";
  };
  const std::string etag = R"(["ETag","\"e1\""])";
  const std::string date = R"(["Last-Modified","Tue, 05 Jan 2027 00:00:00 GMT"])";
  const std::string cut = R"(,"truncate_at":90)";
  const std::string rest = R"(["Content-Range","bytes 90-99/100"])";
  const std::string partial = R"(,"status":206)";
  struct Row {
    const char* name;
    std::string first;   // the offer that breaks off (answers 5)
    std::string second;  // the next one
    const char* range;   // the second GET's "Range: ...; If-Range: ..." lines, empty when none
    Result result;
    const std::string* file;  // what the second download saved, on 0
  } rows[] = {
      {"the same body goes on", offer("43", "f") + "," + get(etag, whole, cut),
       offer("43", "f") + "," + get(etag + "," + rest, whole.substr(90), partial), "Range: bytes=90-\r\nIf-Range: \"e1\"",
       WEBMOAT_OK, &whole},
      {"named by its date", offer("43", "f") + "," + get(date, whole, cut),
       offer("43", "f") + "," + get(date + "," + rest, whole.substr(90), partial),
       "Range: bytes=90-\r\nIf-Range: Tue, 05 Jan 2027 00:00:00 GMT", WEBMOAT_OK, &whole},
      {"the server's body changed", offer("43", "f") + "," + get(etag, whole, cut),
       offer("43", "f") + "," + get(R"(["ETag","\"e2\""])", other), "Range: bytes=90-", WEBMOAT_OK, &other},
      {"a range from another byte", offer("43", "f") + "," + get(etag, whole, cut),
       offer("43", "f") + "," + get(etag + R"(,["Content-Range","bytes 50-99/100"])", whole.substr(50), partial),
       "Range: bytes=90-", WEBMOAT_ERROR_HTTP_RESPONSE, nullptr},
      {"another version", offer("43", "f") + "," + get(etag, whole, cut),
       offer("44", "f") + "," + get(etag, other), "", WEBMOAT_OK, &other},
      {"another place", offer("43", "f") + "," + get(etag, whole, cut),
       offer("43", "g") + "," + get(etag, other), "", WEBMOAT_OK, &other},
      {"no validator", offer("43", "f") + "," + get("", whole, cut), offer("43", "f") + "," + get("", other), "",
       WEBMOAT_OK, &other},
      {"a weak tag only", offer("43", "f") + "," + get(R"(["ETag","W/\"e1\""])", whole, cut),
       offer("43", "f") + "," + get("", other), "", WEBMOAT_OK, &other},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(server_.reset());
    script("[" + row.first + "," + row.second + "]");
    DownloadInfo broken;
    EXPECT_EQ(updater_.download_feed(broken), WEBMOAT_ERROR_DATA);
    DownloadInfo next;
    EXPECT_EQ(updater_.download_feed(next), row.result);
    std::string head;
    ASSERT_TRUE(server_.request_head(-1, head));
    if (*row.range) {
      EXPECT_NE(head.find(std::string("\r\n") + row.range + "\r\n"), std::string::npos) << head;
    } else {
      EXPECT_EQ(head.find("Range:"), std::string::npos) << head;
    }
    if (row.file) {
      EXPECT_EQ(test::read_file(next.new_file), *row.file);
    }
    if (!next.new_file.empty()) DeleteFileW(next.new_file.c_str());
    // Nothing stays behind once a download is whole, or its bytes proved useless.
    EXPECT_FALSE(exists(file(L"l_partial.download")));
    EXPECT_FALSE(exists(file(L"l_partial.offer.download")));
  }
}

}  // namespace
}  // namespace webmoat
