/*
 * Runs HttpClient against a local test server whose replies are scripted by the tests and whose
 * record of connections and request heads they read back. The fixture resets the server and opens
 * one client before each of its tests; a test then sets a script, makes a call, and checks the
 * result code, the output arguments and what went over the wire. The script has to be in place
 * before the call, and last_head has to be read before another request replaces the newest one.
 * Failures that must happen before sending are proved by server counts that stay at zero.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/temp_folder.h"
#include "support/test_server.h"

namespace webmoat {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kAgent[] = L"Qora Webmoat";

// The test server's body_size pattern: byte i is i % 251.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // The period 251 does not divide a power of two, so a lost or repeated block shows. If the first
  // 512 bytes were dropped, the copy would start with 512 % 251 = 10 instead of 0.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Binary mode keeps Windows from translating line ends, so the bytes compare exactly. A file that
// cannot be opened reads as "".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits a head at its line feeds and drops the carriage returns and the blank line that ends it:
// "GET / HTTP/1.1\r\nHost: x\r\n\r\n" gives two lines.
std::vector<std::string> head_lines(const std::string& head) {
  std::vector<std::string> lines;
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The header lines of a request head whose names start with prefix, in wire order.
std::vector<std::string> lines_starting(const std::string& head, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : head_lines(head)) {
    // The comparison is case-sensitive, so the spelling of a header name on the wire is tested
    // too. A line shorter than the prefix does not match.
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  }
  return found;
}

std::string request_line(const std::string& head) {
  const std::vector<std::string> lines = head_lines(head);
  // An empty head has no first line, and calling front() on an empty vector would be undefined.
  return lines.empty() ? std::string() : lines.front();
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

class HttpClientTest : public ::testing::Test {
 protected:
  // The port is checked first because the other steps need a running server. The reset drops
  // scripts, counts and listeners left by an earlier test, and the client must be opened before it
  // can connect.
  void SetUp() override {
    ASSERT_NE(server_.port(), 0u) << "run through tests/support/run_with_test_server.py";
    ASSERT_TRUE(server_.reset()) << server_.error();
    client_.open(kAgent);
  }

  // ASSERT macros need a function that returns void. A failure here marks the test as failed but
  // ends just this helper, and the caller runs on.
  void script(const std::string& json) { ASSERT_TRUE(server_.script(json)) << server_.error(); }

  // Index -1 picks the newest record. For raw listeners that is the bytes they received, which is
  // how the TLS tests get at the client's hello.
  std::string last_head() {
    std::string head;
    EXPECT_TRUE(server_.request_head(-1, head)) << server_.error();
    return head;
  }

  // Opens a listener that takes the first bytes a client sends and hangs up.
  unsigned raw_listener() {
    std::string host_port;
    EXPECT_TRUE(server_.listen(R"({"host": "127.0.0.1", "mode": "raw"})", host_port))
        << server_.error();
    return static_cast<unsigned>(std::stoul(host_port.substr(host_port.rfind(':') + 1)));
  }

  test::TestServer server_;
  HttpClient client_;
  test::TempFolder scratch_;
  // Depends on scratch_, so the order of these two members matters.
  const fs::path folder_{scratch_.path()};
};

TEST_F(HttpClientTest, UnusableUrlsFailBeforeAnyConnection) {
  // The listener is real and counts its connections, so a URL that slipped through the checks
  // would be noticed in the count at the end.
  const unsigned port = raw_listener();
  const std::string where = "127.0.0.1:" + std::to_string(port);
  // The two line break rows hold %0D%0A, which decodes to CR LF. Passed on decoded, it would end
  // the request line and turn the rest into a header of its own.
  struct Row {
    const char* name;
    std::string url;
  } rows[] = {
      {"ftp scheme", "ftp://" + where + "/feed"},
      {"file scheme", "file:///C:/feed.db"},
      {"no scheme", where + "/feed"},
      {"not a URL", "feed"},
      {"empty", ""},
      {"no host", "http:///feed"},
      {"line break once decoded", "http://" + where + "/a%0D%0AX-Injected:%201"},
      {"line break in the query", "http://" + where + "/a?b=%0D%0AX-Injected:%201"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int status = -1;
    EXPECT_EQ(client_.send_request(widen(row.url), L"GET", true, status), WEBMOAT_ERROR_GENERAL);
    // A request that never went out leaves the caller's status as it was.
    EXPECT_EQ(status, -1);
  }
  EXPECT_EQ(server_.connections(port), 0);
}

TEST_F(HttpClientTest, ClientThatWasNeverOpenedCannotConnect) {
  // The server is ready to answer, so the failure can come from nothing but the unopened client.
  script(R"({"repeat": true})");
  HttpClient unopened;
  int status = -1;
  EXPECT_EQ(unopened.send_request(server_.url("/"), L"GET", true, status), WEBMOAT_ERROR_GENERAL);
  EXPECT_EQ(server_.request_count(), 0);
}

TEST_F(HttpClientTest, NothingListeningGivesRequestErrorAndLogsWinInetsCode) {
  // Listening and then closing yields a port that was free a moment ago, which is surer than a
  // fixed number.
  const unsigned port = raw_listener();
  ASSERT_TRUE(server_.reset());  // closes that listener again
  int status = -1;
  const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(port) + L"/";
  // The log already holds earlier entries. Remembering its size lets the search below cover just
  // what this request adds.
  const std::size_t logged = read_file(log_file_path()).size();
  EXPECT_EQ(client_.send_request(url, L"GET", true, status), WEBMOAT_ERROR_HTTP_REQUEST);
  const std::string log = read_file(log_file_path()).substr(logged);
  EXPECT_NE(log.find("---WEBMOAT---HttpClient::send_request GET HttpSendRequestW error = |12029"), std::string::npos)
      << log;  // ERROR_INTERNET_CANNOT_CONNECT
}

TEST(IsDowngrade, OnlyFromHttpsToPlainHttp) {
  struct Row {
    const wchar_t* from;
    const wchar_t* to;
    bool downgrade;
  };
  const Row rows[] = {
      {L"https://feeds.example/q", L"http://feeds.example/f.db", true},
      {L"https://feeds.example/q", L"HTTP://cdn.example:443/f.db", true},
      {L"HTTPS://feeds.example/q", L"http://127.0.0.1/f.db", true},
      {L"https://feeds.example/q", L"https://cdn.example/f.db", false},
      {L"https://feeds.example/q", L"HTTPS://cdn.example/f.db", false},
      {L"http://feeds.example/q", L"http://cdn.example/f.db", false},
      {L"http://feeds.example/q", L"https://cdn.example/f.db", false},
      // Neither is requested at all: the client refuses other schemes and no URL.
      {L"https://feeds.example/q", L"ftp://cdn.example/f.db", false},
      {L"https://feeds.example/q", L"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::string(row.from, row.from + wcslen(row.from)) << " -> "
                                    << std::string(row.to, row.to + wcslen(row.to)));
    EXPECT_EQ(is_downgrade(row.from, row.to), row.downgrade);
  }
}

// A TLS client opens with a handshake record: content type 22, version major 3.
void expect_tls_hello(const std::string& received) {
  // Fatal, because the next two lines index the bytes. A failure returns from this function before
  // they are read.
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0], '\x16');
  EXPECT_EQ(received[1], '\x03');
}

TEST_F(HttpClientTest, HttpsSpeaksTlsToAnExplicitPort) {
  const unsigned port = raw_listener();
  int status = -1;
  const std::wstring url = L"https://127.0.0.1:" + std::to_wstring(port) + L"/feed";
  // The peer hangs up after the first bytes, so the handshake cannot finish and the send itself
  // fails. The received bytes still show that TLS was spoken.
  EXPECT_EQ(client_.send_request(url, L"GET", true, status), WEBMOAT_ERROR_HTTP_REQUEST);
  // A lower bound, since the number of attempts the client makes is not what is tested.
  EXPECT_GE(server_.connections(port), 1);
  expect_tls_hello(last_head());
}

// Ports 80 and 443 on an address of the test server's own (127.X.Y.1); skipped where
// this user may not listen there.
TEST_F(HttpClientTest, DefaultPortsAre80And443) {
  std::string http_at;
  if (!server_.listen(R"({"port": 80})", http_at)) GTEST_SKIP() << server_.error();
  const std::string host = http_at.substr(0, http_at.rfind(':'));
  std::string https_at;
  if (!server_.listen(R"({"host": ")" + host + R"(", "port": 443, "mode": "raw"})", https_at)) {
    GTEST_SKIP() << server_.error();
  }
  script(R"({"body": "on port 80"})");

  int status = -1;
  // Neither URL names a port, so the connection counts for 80 and 443 prove which default was
  // used.
  ASSERT_EQ(client_.send_request(widen("http://" + host + "/plain"), L"GET", true, status),
            WEBMOAT_OK);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(request_line(last_head()), "GET /plain HTTP/1.1");
  EXPECT_EQ(server_.connections(80), 1);

  EXPECT_EQ(client_.send_request(widen("https://" + host + "/secure"), L"GET", true, status),
            WEBMOAT_ERROR_HTTP_REQUEST);
  EXPECT_GE(server_.connections(443), 1);
  // The newest record is now what the listener on 443 received, no longer the plain request
  // checked above.
  expect_tls_hello(last_head());
}

TEST_F(HttpClientTest, RequestTargetIsPathThenQuery) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
  // An empty path must be sent as "/", also when a query follows the host directly, and the query
  // must reach the server unchanged.
  struct Row {
    const char* name;
    std::string url;
    const char* request_line;
  } rows[] = {
      {"no path", base, "GET / HTTP/1.1"},
      {"root", base + "/", "GET / HTTP/1.1"},
      {"path", base + "/Services/qfd.asmx/GetFile", "GET /Services/qfd.asmx/GetFile HTTP/1.1"},
      {"query", base + "/feeds/get?v=42&f=1", "GET /feeds/get?v=42&f=1 HTTP/1.1"},
      {"query without path", base + "?v=42", "GET /?v=42 HTTP/1.1"},
  };
  // With repeat, one script answers all the rows.
  script(R"({"repeat": true})");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int status = -1;
    ASSERT_EQ(client_.send_request(widen(row.url), L"GET", true, status), WEBMOAT_OK);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(request_line(last_head()), row.request_line);
  }
}

TEST_F(HttpClientTest, HeadersGoOnceInNameOrderWithEveryRequest) {
  client_.add_header(L"X-QORA-Webmoat-Version", L"42");
  client_.add_header(L"X-QORA-Webmoat-Format", L"1");
  client_.add_header(L"X-QORA-Webmoat-Supports-Patches", L"Yes");
  client_.add_header(L"X-QORA-Webmoat-Format", L"2");        // first value wins
  client_.add_header(L"X-QORA-Webmoat-Supports-Patches", L"No");
  client_.add_header(L"X-QORA-webmoat-Lower", L"l");         // 'w' sorts after 'W'
  // Sent as it is, this value would add a second header line. The expected list holds neither Evil
  // nor Injected, so the whole header is dropped, not cut at the line break.
  client_.add_header(L"X-QORA-Webmoat-Evil", L"a\r\nX-QORA-Injected: 1");
  script(R"({"repeat": true})");

  const std::vector<std::string> expected = {
      "X-QORA-Webmoat-Format: 1",
      "X-QORA-Webmoat-Supports-Patches: Yes",
      "X-QORA-Webmoat-Version: 42",
      "X-QORA-webmoat-Lower: l",
  };
  // Two requests on one client show that added headers stay for later requests and do not depend
  // on the verb.
  for (const wchar_t* verb : {L"POST", L"GET"}) {
    SCOPED_TRACE(verb);
    int status = -1;
    ASSERT_EQ(client_.send_request(server_.url("/"), verb, true, status), WEBMOAT_OK);
    const std::string head = last_head();
    // Equality of the whole list checks order, duplicates and absent headers at once. The prefix
    // also covers the name that the refused value tries to inject.
    EXPECT_EQ(lines_starting(head, "X-QORA-"), expected);
    EXPECT_EQ(lines_starting(head, "User-Agent:"),
              std::vector<std::string>{"User-Agent: Qora Webmoat"});
  }
}

TEST_F(HttpClientTest, PostDoesNotFollowARedirect) {
  // The server replaces {base} with its own address, which makes this Location absolute.
  script(R"({"status": 302, "headers": [["Location", "{base}/feeds/43.db"]]})");
  int status = -1;
  std::wstring location = L"previous";
  ASSERT_EQ(client_.post(server_.url("/Services/qfd.asmx/GetFile"), status, location),
            WEBMOAT_OK);
  EXPECT_EQ(status, 302);
  EXPECT_EQ(location, server_.url("/feeds/43.db"));
  // One request in total proves that the redirect was handed to the caller and not followed.
  EXPECT_EQ(server_.request_count(), 1);
  const std::string head = last_head();
  EXPECT_EQ(request_line(head), "POST /Services/qfd.asmx/GetFile HTTP/1.1");
  // No body travels: at most an explicit empty one.
  for (const std::string& line : lines_starting(head, "Content-Length:")) {
    EXPECT_EQ(line, "Content-Length: 0");
  }
}

TEST_F(HttpClientTest, PostResolvesARelativeLocation) {
  // Relative forms resolve against the request's path, /Services/qfd.asmx/GetFile. "43.db"
  // replaces the last segment, GetFile; "../feeds/43.db" also removes qfd.asmx, which leaves
  // /Services/feeds/43.db.
  struct Row {
    const char* name;
    const char* location;
    std::string expected;
  } rows[] = {
      {"absolute path", "/feeds/43.db", "/feeds/43.db"},
      {"relative path", "43.db", "/Services/qfd.asmx/43.db"},
      {"parent path", "../feeds/43.db", "/Services/feeds/43.db"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    script(R"({"status": 302, "headers": [["Location", ")" + std::string(row.location) + R"("]]})");
    int status = -1;
    std::wstring location;
    ASSERT_EQ(client_.post(server_.url("/Services/qfd.asmx/GetFile"), status, location), WEBMOAT_OK);
    EXPECT_EQ(location, server_.url(row.expected));
  }
}

TEST_F(HttpClientTest, PostWithoutLocationKeepsThePreviousOne) {
  script(R"({"status": 200})");
  int status = -1;
  // The output is written just when the answer has a Location, so a caller that reuses the
  // variable must clear it or look at the status first.
  std::wstring location = L"previous";
  ASSERT_EQ(client_.post(server_.url("/"), status, location), WEBMOAT_OK);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(location, L"previous");
}

// For post, WEBMOAT_OK means that an answer arrived, whatever its status, and the caller has to
// check the code. download_to_file differs: there a 404 or 304 is an error.
TEST_F(HttpClientTest, StatusOtherThan200IsReportedNotFailed) {
  for (const int code : {204, 304, 404, 500}) {
    SCOPED_TRACE(code);
    script(R"({"status": )" + std::to_string(code) + "}");
    int status = -1;
    std::wstring location;
    ASSERT_EQ(client_.post(server_.url("/"), status, location), WEBMOAT_OK);
    EXPECT_EQ(status, code);
  }
}

TEST_F(HttpClientTest, ResponseHeadersByName) {
  const std::string long_value(3000, 'v');
  script(R"({"headers": [["X-QORA-Webmoat-Interval", "24"],
                         ["X-QORA-Webmoat-Incremental", ""],
                         ["X-QORA-Webmoat-Long", ")" + long_value + R"("],
                         ["X-A", "value with  spaces"]]})");
  int status = -1;
  ASSERT_EQ(client_.send_request(server_.url("/"), L"POST", false, status), WEBMOAT_OK);

  // The result code tells a header that is present but empty from one that is absent: the first
  // gives WEBMOAT_OK and "", the second an error and an untouched value. Callers can therefore use
  // a bare header as a flag.
  struct Row {
    const wchar_t* name;
    Result result;
    std::wstring value;
  } rows[] = {
      {L"X-QORA-Webmoat-Interval", WEBMOAT_OK, L"24"},
      {L"X-QORA-Webmoat-Incremental", WEBMOAT_OK, L""},  // present though empty
      {L"X-QORA-Webmoat-Long", WEBMOAT_OK, widen(long_value)},  // longer than the name
      {L"X-A", WEBMOAT_OK, L"value with  spaces"},  // shorter than the name buffer
      {L"X-QORA-Webmoat-Version", WEBMOAT_ERROR_HTTP_RESPONSE, L"unchanged"},
      {L"", WEBMOAT_ERROR_HTTP_RESPONSE, L"unchanged"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.name)));
    // Set again for each row, so that a value from the row before cannot pass for an untouched
    // one.
    std::wstring value = L"unchanged";
    EXPECT_EQ(client_.query_custom_header(row.name, value), row.result);
    EXPECT_EQ(value, row.value);
  }
  std::wstring location = L"unchanged";
  // The lookup by WinINet's numeric code keeps the same rule for a missing header as the lookup by
  // name.
  EXPECT_EQ(client_.query_header(HTTP_QUERY_LOCATION, location), WEBMOAT_ERROR_HTTP_RESPONSE);
  EXPECT_EQ(location, L"unchanged");
}

TEST_F(HttpClientTest, MegabyteHeaderComesBackWithoutOverrun) {
  script(R"({"headers": [["X-Big", {"fill": "a", "size": 1048576}], ["X-After", "1"]]})");
  int status = -1;
  ASSERT_EQ(client_.send_request(server_.url("/"), L"GET", true, status), WEBMOAT_OK);
  std::wstring value;
  ASSERT_EQ(client_.query_custom_header(L"X-Big", value), WEBMOAT_OK);
  // Windows returns the whole megabyte; Wine keeps only the first 4 KB of a header line.
  EXPECT_GE(value.size(), 4000u);
  EXPECT_LE(value.size(), 1048576u);
  // Each character must be the fill, so a stray terminator, unused buffer space or text from the
  // next header would show.
  EXPECT_EQ(value.find_first_not_of(L'a'), std::wstring::npos);
}

// With no request made there is no response to ask. Both lookups must report that as an error and
// leave the value alone.
TEST_F(HttpClientTest, NoHeadersBeforeAnyRequest) {
  std::wstring value = L"unchanged";
  EXPECT_EQ(client_.query_header(HTTP_QUERY_STATUS_CODE, value), WEBMOAT_ERROR_HTTP_RESPONSE);
  EXPECT_EQ(client_.query_custom_header(L"Location", value), WEBMOAT_ERROR_HTTP_RESPONSE);
  EXPECT_EQ(value, L"unchanged");
}

TEST_F(HttpClientTest, DownloadCopiesTheWholeBody) {
  // The pairs 511 and 512, and 1022 and 1023, catch a copy that is off by one at a block edge.
  // Zero covers the empty body, and 100000 needs many reads.
  for (const std::size_t size : {0u, 1u, 511u, 512u, 1022u, 1023u, 100000u}) {
    SCOPED_TRACE(size);
    script(R"({"body_size": )" + std::to_string(size) + "}");
    // A file for each size, so that what an earlier round wrote cannot satisfy a later comparison.
    const fs::path target = folder_ / ("body-" + std::to_string(size));
    ASSERT_EQ(client_.download_to_file(server_.url("/feeds/1.db"), target.wstring()), WEBMOAT_OK);
    EXPECT_EQ(read_file(target), pattern(size));
  }
}

// Unlike post, a download follows redirects by itself, here a 302 with an absolute Location and
// then a 301 with a relative one.
TEST_F(HttpClientTest, DownloadFollowsRedirects) {
  script(R"([{"path": "/a", "status": 302, "headers": [["Location", "{base}/b"]]},
             {"path": "/b", "status": 301, "headers": [["Location", "/c"]]},
             {"path": "/c", "body": "final body"}])");
  const fs::path target = folder_ / "l_43.db";
  ASSERT_EQ(client_.download_to_file(server_.url("/a"), target.wstring()), WEBMOAT_OK);
  EXPECT_EQ(read_file(target), "final body");
  // The two redirects and the final answer make three requests, and the last must be for /c.
  EXPECT_EQ(server_.request_count(), 3);
  EXPECT_EQ(request_line(last_head()), "GET /c HTTP/1.1");
}

TEST_F(HttpClientTest, DownloadReplacesAnExistingFile) {
  const fs::path target = folder_ / "l_43.db";
  // The temporary stream closes at the end of this statement, so the file is complete and no
  // longer open when the download replaces it. Without truncation the result would be "new"
  // followed by 4997 old bytes.
  std::ofstream(target, std::ios::binary) << std::string(5000, 'o');
  script(R"({"body": "new"})");
  ASSERT_EQ(client_.download_to_file(server_.url("/"), target.wstring()), WEBMOAT_OK);
  EXPECT_EQ(read_file(target), "new");
}

TEST_F(HttpClientTest, DownloadFailures) {
  // An answer other than 200, direct or after a redirect, is a response error. In the last row the
  // server answers well and the local file cannot be created, which has its own code; the client
  // does not make the folder.
  struct Row {
    const char* name;
    const char* script;
    const char* file;
    Result result;
  } rows[] = {
      {"not found", R"({"status": 404, "body": "missing"})", "l_1.db", WEBMOAT_ERROR_HTTP_RESPONSE},
      {"redirect to an error", R"([{"path": "/", "status": 302, "headers": [["Location", "/x"]]},
                                  {"path": "/x", "status": 500}])",
       "l_2.db", WEBMOAT_ERROR_HTTP_RESPONSE},
      {"not modified", R"({"status": 304})", "l_3.db", WEBMOAT_ERROR_HTTP_RESPONSE},
      {"missing folder", R"({"body": "feed"})", "missing\\l_4.db", WEBMOAT_ERROR_FILE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the script of the row before, so each row is answered by its own.
    ASSERT_TRUE(server_.reset());
    script(row.script);
    const fs::path target = folder_ / row.file;
    EXPECT_EQ(client_.download_to_file(server_.url("/"), target.wstring()), row.result);
    // An error page such as "missing" must not be left on disk where it could be taken for a feed.
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST_F(HttpClientTest, DownloadCutOffMidwayKeepsWhatArrived) {
  // The server announces 3000 bytes and closes after 1200. The result is still WEBMOAT_OK, so that
  // code does not tell a caller that the body is complete.
  script(R"({"body_size": 3000, "truncate_at": 1200})");
  const fs::path target = folder_ / "l_43.db";
  ASSERT_EQ(client_.download_to_file(server_.url("/"), target.wstring()), WEBMOAT_OK);
  EXPECT_EQ(read_file(target), pattern(1200));
}

TEST_F(HttpClientTest, BodyWithoutLengthEndsWithTheConnection) {
  // Without a Content-Length the closing of the connection is the one sign that the body has
  // ended, and it must count as a normal end.
  script(R"({"body_size": 2000, "content_length": null})");
  const fs::path target = folder_ / "l_43.db";
  ASSERT_EQ(client_.download_to_file(server_.url("/"), target.wstring()), WEBMOAT_OK);
  EXPECT_EQ(read_file(target), pattern(2000));
}

// Follows the order of a feed update: the query yields a Location, its response headers are read,
// and then the same client downloads from that Location. The headers must be read before the
// download, which replaces them.
TEST_F(HttpClientTest, OneClientServesAQueryAndADownload) {
  client_.add_header(L"X-QORA-Webmoat-Format", L"1");
  script(R"([{"method": "POST", "status": 302, "headers": [["Location", "{base}/feeds/43.db"],
                                                           ["X-QORA-Webmoat-Version", "43"]]},
             {"method": "GET", "path": "/feeds/43.db", "body": "feed 43"}])");
  int status = -1;
  std::wstring location;
  ASSERT_EQ(client_.post(server_.url("/Services/qfd.asmx/GetFile"), status, location), WEBMOAT_OK);
  ASSERT_EQ(status, 302);
  std::wstring version;
  EXPECT_EQ(client_.query_custom_header(L"X-QORA-Webmoat-Version", version), WEBMOAT_OK);
  EXPECT_EQ(version, L"43");

  const fs::path target = folder_ / "l_43.db";
  ASSERT_EQ(client_.download_to_file(location, target.wstring()), WEBMOAT_OK);
  EXPECT_EQ(read_file(target), "feed 43");
  // The header added before the query goes out with the download too.
  EXPECT_EQ(lines_starting(last_head(), "X-QORA-"),
            std::vector<std::string>{"X-QORA-Webmoat-Format: 1"});
  // The headers now belong to the download.
  EXPECT_EQ(client_.query_custom_header(L"X-QORA-Webmoat-Version", version),
            WEBMOAT_ERROR_HTTP_RESPONSE);
}

// Every stall ends on the bound that applies to it: the time-out for one wait, the
// deadline for the whole exchange. Each bound is short here; the slack allows a slow
// machine but no hang. A send given up on refuses every later one while it lives, so
// each row waits for the one before to end (the silent peer hangs up after 3 s).
TEST_F(HttpClientTest, StallsEndWithinTheBounds) {
  enum class Call { post, download, https_send };
  // The rows also fix the codes. A time-out while sending or waiting for the answer is a request
  // error; a time-out in the body, or a deadline at any point, is a response error.
  struct Row {
    const char* name;
    const char* script;
    Call call;
    // Limits a single wait, so steady progress never reaches it. In the last row a byte comes
    // every 200 ms, well inside 1000 ms, and the 100 bytes would take 20 s if the deadline did not
    // stop them at 2.5 s.
    std::uint32_t timeout_ms;
    std::uint32_t deadline_ms;  // from the start of the call
    Result result;
  } rows[] = {
      {"answer never comes", R"({"hold": 60})", Call::post, 1000, 60000, WEBMOAT_ERROR_HTTP_REQUEST},
      {"deadline before the time-out", R"({"hold": 60})", Call::post, 60000, 1500, WEBMOAT_ERROR_HTTP_RESPONSE},
      {"deadline already passed", R"({"repeat": true})", Call::post, 1000, 0, WEBMOAT_ERROR_HTTP_RESPONSE},
      {"TLS handshake with a silent peer", "", Call::https_send, 1000, 60000, WEBMOAT_ERROR_HTTP_REQUEST},
      {"headers, then silence", R"({"body_size": 100, "hold_after_headers": 60})", Call::download, 1000, 60000,
       WEBMOAT_ERROR_HTTP_RESPONSE},
      {"body at 5 bytes a second", R"({"body_size": 100, "trickle": 0.2})", Call::download, 1000, 2500,
       WEBMOAT_ERROR_HTTP_RESPONSE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Waits at most 600 times 50 ms, which is 30 s, for given-up sends to end. The assertion after
    // it stops the test if one is still alive, since the client would then refuse the call for the
    // wrong reason.
    for (int i = 0; i < 600 && HttpClient::abandoned_sends() > 0; ++i) Sleep(50);
    ASSERT_EQ(HttpClient::abandoned_sends(), 0);
    ASSERT_TRUE(server_.reset());
    // The TLS row has an empty script because its peer is a separate listener that accepts and
    // says nothing.
    if (*row.script) script(row.script);
    std::string silent_at;
    if (row.call == Call::https_send) {
      ASSERT_TRUE(server_.listen(R"({"host": "127.0.0.1", "mode": "silent", "hold": 3})", silent_at))
          << server_.error();
    }
    const ULONGLONG start = GetTickCount64();
    // The time-out is a duration but the deadline is a point on the GetTickCount64 clock, hence
    // the added start. A row with 0 sets a deadline that has been reached before the call begins.
    client_.set_bounds(row.timeout_ms, start + row.deadline_ms);
    int status = -1;
    std::wstring location;
    const fs::path target = folder_ / "l_43.db";
    Result result = WEBMOAT_OK;
    switch (row.call) {
      case Call::post: result = client_.post(server_.url("/"), status, location); break;
      case Call::download: result = client_.download_to_file(server_.url("/"), target.wstring()); break;
      case Call::https_send:
        result = client_.send_request(widen("https://" + silent_at + "/"), L"GET", false, status);
        break;
    }
    const ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_EQ(result, row.result);
    // The smaller bound is the one expected to act, with 2 s of slack: the first row must end
    // within 1000 + 2000 = 3000 ms, the second within 1500 + 2000 = 3500 ms.
    EXPECT_LT(elapsed, std::min(row.timeout_ms, row.deadline_ms) + 2000u);
    // The server would have answered this row, so a count of zero shows that a passed deadline is
    // checked before anything is sent.
    if (row.deadline_ms == 0) {
      EXPECT_EQ(server_.request_count(), 0);
    }
  }
}

}  // namespace
}  // namespace webmoat
