// A feed server that misbehaves on purpose (the scriptable test server), against the
// exports of webmoat.dll loaded as a host loads it. Every case must end with a result
// code, leave the installed version intact and loadable, leave no new file anywhere
// (not even a refused patch in the feed folder), and keep this process alive.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>

#include "api/webmoat.h"
#include "reliability/bzip2_bomb.h"
#include "reliability/child_process.h"
#include "reliability/feed_files.h"
#include "reliability/process_threads.h"
#include "support/feed_servers.h"
#include "support/feed_statements.h"
#include "support/feed_text.h"
#include "support/loaded_dll.h"

namespace webmoat {
namespace {

using test::bzip2_of;
using test::patch_integer;

const char kInstalledText[] = "a.example\t2\nb.example\t3\n";
const char kOfferedText[] = "a.example\t4\nc.example\t2\n";
// With letters, so that offers may differ from it in case only.
constexpr wchar_t kInstalled[] = L"v1";

std::string hex_of(const std::string& bytes) { return test::hex(bytes); }

std::string json_text(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    if (c == '\r' || c == '\n') {
      quoted += c == '\r' ? "\\r" : "\\n";
      continue;
    }
    quoted += c;
  }
  return quoted + "\"";
}

// A patch with valid blocks whose header claims `new_size`.
std::string patch_claiming(std::int64_t new_size) {
  const std::string control = bzip2_of(patch_integer(1) + patch_integer(0) + patch_integer(0));
  const std::string diff = bzip2_of("x");
  const std::string extra = bzip2_of("");
  return std::string("BSDIFF40", 8) + patch_integer(static_cast<std::int64_t>(control.size())) +
         patch_integer(static_cast<std::int64_t>(diff.size())) + patch_integer(new_size) + control + diff + extra;
}

// A genuine BSDIFF40 patch from `old_text` to `new_text`: one control entry, the
// byte-wise difference over their common length, the rest as extra bytes.
std::string genuine_patch(const std::string& old_text, const std::string& new_text) {
  const std::size_t common = std::min(old_text.size(), new_text.size());
  std::string difference(common, '\0');
  for (std::size_t i = 0; i < common; ++i) difference[i] = static_cast<char>(new_text[i] - old_text[i]);
  const std::string control = bzip2_of(patch_integer(static_cast<std::int64_t>(common)) +
                                       patch_integer(static_cast<std::int64_t>(new_text.size() - common)) +
                                       patch_integer(0));
  const std::string diff = bzip2_of(difference);
  const std::string extra = bzip2_of(new_text.substr(common));
  return std::string("BSDIFF40", 8) + patch_integer(static_cast<std::int64_t>(control.size())) +
         patch_integer(static_cast<std::int64_t>(diff.size())) +
         patch_integer(static_cast<std::int64_t>(new_text.size())) + control + diff + extra;
}

// Every file below `folder`, with its full path.
void list_files(const std::wstring& folder, std::set<std::wstring>& files) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      list_files(path, files);
    } else {
      files.insert(path);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

std::wstring local_app_data() {
  wchar_t folder[MAX_PATH] = {};
  SHGetSpecialFolderPathW(nullptr, folder, CSIDL_LOCAL_APPDATA, FALSE);
  return folder;
}

// Where a stray file could land: the local application data (the feed folder's parents
// included), the log folder and the current folder.
std::set<std::wstring> files_that_matter(const test::SandboxProduct& sandbox) {
  std::set<std::wstring> files;
  list_files(local_app_data(), files);
  list_files(sandbox.log_path().substr(0, sandbox.log_path().find_last_of(L'\\')), files);
  wchar_t current[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, current);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((std::wstring(current) + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      files.insert(std::wstring(current) + L"\\" + found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  return files;
}

struct Case {
  const char* name;
  std::string script;          // JSON list of responses for the POST and the GET
  std::set<int32_t> results;   // acceptable result codes (never 0)
  // The script's "{silent}" becomes HOST:PORT of a listener that answers nothing.
  bool silent_listener = false;
  // Another handle holds the installed feed file with no sharing while the update runs.
  bool installed_held = false;
};

// The answer to the query: 302 to {base}/download for `version`, with more headers.
std::string redirect(const std::string& version, const std::string& more_headers = "",
                     bool with_location = true) {
  std::string headers = "[\"X-QORA-Webmoat-Interval\", \"24\"]";
  if (with_location) headers += ", [\"Location\", \"{base}/download\"]";
  headers += ", [\"X-QORA-Webmoat-Version\", " + json_text(version) + "]";
  if (!more_headers.empty()) headers += ", " + more_headers;
  return "{\"method\": \"POST\", \"path\": \"/query\", \"status\": 302, \"headers\": [" + headers + "]}";
}

std::string download(const std::string& body, const std::string& more = "") {
  return "{\"method\": \"GET\", \"path\": \"/download\", \"body_hex\": \"" + hex_of(body) + "\"" + more + "}";
}

constexpr char kIncremental[] = "[\"X-QORA-Webmoat-Incremental\", \"Yes\"]";

// The header that carries `statement`, for redirect()'s more_headers.
std::string statement_header(const std::string& statement) {
  return "[\"X-QORA-Webmoat-Signature\", \"" + test::statement_header(statement) + "\"]";
}
std::string with_incremental(const std::string& header) { return header + ", " + kIncremental; }

// Another base than the installed text, of the same length, and a text made from it.
const char kOtherBase[] = "a.example\t3\nb.example\t2\n";
const char kForgedText[] = "a.example\t2\nbank.example\t4\nmalware.example\t2\n";
const char kThirdText[] = "a.example\t3\nc.example\t2\nd.example\t4\n";

class HostileServerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.port(), 0u) << "run through run_with_test_server.py";
    ASSERT_TRUE(server_.reset());
    installed_file_ = test::feed_file_bytes(kInstalledText);
    ASSERT_TRUE(test::install_version(sandbox_, kInstalled, installed_file_));
    ASSERT_TRUE(sandbox_.set_string(L"url", server_.url("/query")));
    ASSERT_TRUE(dll_.load(dll_path(dll_name_)));
    ASSERT_TRUE(dll_.complete());
    ASSERT_EQ(dll_->init(), WEBMOAT_OK);
    ASSERT_EQ(verdict_of(L"a.example"), 2);
  }
  static std::wstring dll_path(const wchar_t* name) {
    return L"Z:" + test::env_text(L"WEBMOAT_BINARY_DIR") + L"/" + name;
  }
  int32_t verdict_of(const wchar_t* url) {
    int32_t verdict = -1;
    const int32_t result = dll_->classify(url, &verdict);
    return result == WEBMOAT_OK ? verdict : -100 - result;
  }

  // Runs one update against the script and checks everything that must survive it.
  void expect_survives(const Case& row) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(server_.reset());
    std::string script = row.script;
    if (row.silent_listener) {
      std::string silent_at;
      ASSERT_TRUE(server_.listen(R"({"mode": "silent"})", silent_at)) << server_.error();
      script.replace(script.find("{silent}"), 8, silent_at);
    }
    ASSERT_TRUE(server_.script("[" + script + "]")) << server_.error();
    const std::set<std::wstring> before = files_that_matter(sandbox_);

    UniqueFile holder;
    if (row.installed_held) {
      holder.reset(CreateFileW(installed_path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(holder);
    }
    const int32_t result = dll_->urldb_update();
    EXPECT_TRUE(row.results.count(result)) << "result " << result;
    holder.reset();

    EXPECT_EQ(sandbox_.string_value(L"version"), kInstalled);
    EXPECT_TRUE(sandbox_.has_value(std::wstring(kInstalled) + L"_sig"));
    EXPECT_EQ(test::read_file(installed_path()), installed_file_);
    EXPECT_EQ(verdict_of(L"a.example"), 2);  // this process still answers from version 1
    // Not even a patch: one refused goes at once, or a server could fill the disk.
    for (const std::wstring& file : files_that_matter(sandbox_)) {
      EXPECT_TRUE(before.count(file)) << "new file " << std::string(file.begin(), file.end());
    }
    // A fresh process (here: a fresh load) still finds version 1 whole.
    EXPECT_EQ(test::verdicts_in(test::feed_text_of(installed_path()), {L"a.example"}), "2");
  }

  std::wstring installed_path() const { return sandbox_.feed_folder() + L"\\l_" + kInstalled + L".db"; }

  // The small-disk rows run under small_disk.sh, which names a product whose folder it
  // has put on a small file system; every other row gets a fresh product.
  test::SandboxProduct sandbox_{test::env_text(L"WEBMOAT_SMALL_DISK_PRODUCT")};
  test::TestServer server_;
  const wchar_t* dll_name_ = L"webmoat.dll";
  test::LoadedDll dll_;
  std::string installed_file_;
};

TEST_F(HostileServerTest, VersionTextsThatNameOtherPlaces) {
  const std::string offered = download(test::feed_file_bytes(kOfferedText));
  for (const char* version : {"..\\evil", "..\\..\\..\\..\\evil", "../evil", "a/b", "C:evil", "2:stream", "\\\\server\\x",
                              "2\r", "v1", "V1"}) {
    expect_survives({version, redirect(version) + ", " + offered, {WEBMOAT_ERROR_HTTP_RESPONSE}});
  }
  // The file system and the registry take "V1" for "v1": a failed download of it must
  // not discard the installed version as if it were the new one.
  expect_survives({"V1, download answered 404", redirect("V1") + ", {\"method\": \"GET\", \"status\": 404}",
                   {WEBMOAT_ERROR_HTTP_RESPONSE}});
}

TEST_F(HostileServerTest, BrokenAnswers) {
  const std::string feed = test::feed_file_bytes(kOfferedText);
  const std::string garbage = test::garbage_bytes(4096);
  const Case rows[] = {
      {"302 without Location", redirect("2", "", false) + ", " + download(feed),
       {WEBMOAT_ERROR_GENERAL, WEBMOAT_ERROR_HTTP_REQUEST}},
      {"1 MB junk header on the 302", redirect("2", "[\"X-Junk\", {\"fill\": \"j\", \"size\": 1048576}]") + ", " +
           download(test::encrypted(garbage)),
       {WEBMOAT_ERROR_HTTP_REQUEST, WEBMOAT_ERROR_HTTP_RESPONSE, WEBMOAT_ERROR_DATA}},
      {"1 MB version text", "{\"method\": \"POST\", \"path\": \"/query\", \"status\": 302, \"headers\": ["
                            "[\"X-QORA-Webmoat-Interval\", \"24\"], [\"Location\", \"{base}/download\"], "
                            "[\"X-QORA-Webmoat-Version\", {\"fill\": \"v\", \"size\": 1048576}]]}, " +
                                download(feed),
       {WEBMOAT_ERROR_HTTP_REQUEST, WEBMOAT_ERROR_HTTP_RESPONSE, WEBMOAT_ERROR_FILE}},
      {"1 MB Location", "{\"method\": \"POST\", \"path\": \"/query\", \"status\": 302, \"headers\": ["
                        "[\"X-QORA-Webmoat-Interval\", \"24\"], [\"X-QORA-Webmoat-Version\", \"2\"], "
                        "[\"Location\", {\"fill\": \"l\", \"size\": 1048576}]]}",
       {WEBMOAT_ERROR_GENERAL, WEBMOAT_ERROR_HTTP_REQUEST, WEBMOAT_ERROR_HTTP_RESPONSE}},
      {"full feed body stops mid-way",
       redirect("2") + ", " + download(feed, ", \"truncate_at\": " + std::to_string(feed.size() / 2)),
       {WEBMOAT_ERROR_DATA}},
      {"patch body stops mid-way",
       redirect("2", kIncremental) + ", " +
           download(test::encrypted(patch_claiming(1)), ", \"truncate_at\": 40"),
       {WEBMOAT_ERROR_DATA}},
      {"patch claiming a new size of 2^40",
       redirect("2", kIncremental) + ", " + download(test::encrypted(patch_claiming(std::int64_t{1} << 40))),
       {WEBMOAT_ERROR_DATA}},
      {"full feed that decrypts to garbage", redirect("2") + ", " + download(test::encrypted(garbage)),
       {WEBMOAT_ERROR_DATA}},
      {"full feed of text without one entry", redirect("2") + ", " + download(test::feed_file_bytes(garbage)),
       {WEBMOAT_ERROR_DATA}},
      {"relative Location whose download is garbage", redirect("2", "[\"Location\", \"/download\"]", false) + ", " +
           download(test::encrypted(garbage)),
       {WEBMOAT_ERROR_DATA}},
      {"download answered 404", redirect("2") + ", {\"method\": \"GET\", \"status\": 404}",
       {WEBMOAT_ERROR_HTTP_RESPONSE}},
      {"patch while another opener holds the installed file",
       redirect("2", kIncremental) + ", " + download(test::encrypted(patch_claiming(1))),
       {WEBMOAT_ERROR_STREAM}, false, true},
      {"download redirects to itself",
       redirect("2") + ", {\"method\": \"GET\", \"status\": 302, \"repeat\": true, "
                       "\"headers\": [[\"Location\", \"{base}/download\"]]}",
       {WEBMOAT_ERROR_HTTP_REQUEST, WEBMOAT_ERROR_HTTP_RESPONSE}},
  };
  for (const Case& row : rows) expect_survives(row);
}

// Stalls and endless bodies run in the test variant of the DLL, whose bounds these tests
// shorten: each wait 1.5 s, the whole exchange 4 s, a download 1 MiB (the build's are
// 30 s, 600 s and 1 GiB).
class HostileServerStallTest : public HostileServerTest {
 protected:
  static constexpr DWORD kTimeoutMs = 1500;
  static constexpr DWORD kDeadlineMs = 4000;
  static constexpr DWORD kMaxDownloadBytes = 1 << 20;

  void SetUp() override {
    if (GetFileAttributesW(dll_path(L"webmoat_faults.dll").c_str()) == INVALID_FILE_ATTRIBUTES) {
      GTEST_SKIP() << "webmoat_faults.dll not built: configure with -DWEBMOAT_FAULT_INJECTION=ON";
    }
    env_.set(L"WEBMOAT_TEST_NETWORK_TIMEOUT_MS", std::to_wstring(kTimeoutMs));
    env_.set(L"WEBMOAT_TEST_UPDATE_DEADLINE_MS", std::to_wstring(kDeadlineMs));
    env_.set(L"WEBMOAT_TEST_MAX_DOWNLOAD_BYTES", std::to_wstring(kMaxDownloadBytes));
    dll_name_ = L"webmoat_faults.dll";
    HostileServerTest::SetUp();
  }

  // The stall ends within the deadline, and the update lock is free at once: a fresh
  // process updates (the server now says its feed is current) instead of getting 9.
  void expect_ends_in_time(const Case& row) {
    const ULONGLONG start = GetTickCount64();
    expect_survives(row);
    const ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_LT(elapsed, kDeadlineMs + 2000) << row.name;
    std::printf("[ figures  ] %s: ended after %.2f s\n", row.name, elapsed / 1000.0);

    ASSERT_TRUE(server_.reset());
    ASSERT_TRUE(server_.script(R"({"method": "POST", "path": "/query", "headers": [["X-QORA-Webmoat-Interval", "24"]]})"));
    test::ScopedEnv host_env;
    host_env.set(L"WEBMOAT_DLL", dll_path(L"webmoat.dll"));
    const test::ChildOutcome next = test::run_child(
        test::quoted(test::own_folder() + L"reliability_host.exe") + L" init update",
        scratch_.path() + L"\\next-host.txt", 60000);
    EXPECT_TRUE(next.finished) << row.name;
    EXPECT_NE(next.output.find("update 0"), std::string::npos) << row.name << ": " << next.output;
  }

  test::ScopedEnv env_;
  test::TempFolder scratch_;
};

// A TLS server that accepts and never speaks: under Wine the handshake ignores every
// time-out and closing the handle does not end it, so each send the client gives up on
// lives until the server hangs up. At most one such send lives per process: while it
// does, an update answers 2 at once. Once the server hangs up, the send ends and the
// module, unloaded by the host meanwhile, leaves the process. Defined before the other
// stall rows, so that it runs first: their abandoned sends keep the module for a while.
TEST_F(HostileServerStallTest, TlsTarpitKeepsOneAbandonedSendAtMost) {
  constexpr int kUpdates = 6;
  constexpr int kHoldSeconds = 5;
  std::string tarpit;
  ASSERT_TRUE(server_.listen(R"({"host": "127.0.0.1", "mode": "silent", "hold": )" + std::to_string(kHoldSeconds) +
                                 "}",
                             tarpit))
      << server_.error();
  const std::wstring port(tarpit.begin() + tarpit.find(':') + 1, tarpit.end());
  ASSERT_EQ(dll_->set_feed_server_url((L"https://localhost:" + port + L"/query").c_str()), WEBMOAT_OK);
  const int threads_before = test::threads_of_this_process();
  int after_first = 0, most_threads = 0;
  ULONGLONG slowest_later = 0;
  for (int i = 0; i < kUpdates; ++i) {
    SCOPED_TRACE(i);
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(dll_->urldb_update(), WEBMOAT_ERROR_HTTP_REQUEST);
    const ULONGLONG took = GetTickCount64() - start;
    if (i > 0) slowest_later = std::max(slowest_later, took);
    const int threads = test::threads_of_this_process();
    if (i == 0) after_first = threads;
    most_threads = std::max(most_threads, threads);
  }
  EXPECT_EQ(verdict_of(L"a.example"), 2);
  const std::string log = sandbox_.log();
  const HMODULE module = GetModuleHandleW(dll_name_);
  dll_.unload();
  const bool stayed = GetModuleHandleW(dll_name_) == module && module != nullptr;
  const ULONGLONG unloaded = GetTickCount64();
  long long gone = -1;  // ms after FreeLibrary; -1: still loaded
  while (GetModuleHandleW(dll_name_) != nullptr && GetTickCount64() - unloaded < (kHoldSeconds + 20) * 1000) Sleep(50);
  if (GetModuleHandleW(dll_name_) == nullptr) gone = static_cast<long long>(GetTickCount64() - unloaded);
  const int threads_after = test::threads_settled_at_most(threads_before);
  std::printf("[ figures  ] %d updates against a TLS server that never speaks: threads %d before, %d after the "
              "first update, at most %d, %d once the server hung up; updates after the first took at most %llu ms; "
              "module %s after FreeLibrary, gone %lld ms after it\n",
              kUpdates, threads_before, after_first, most_threads, threads_after, slowest_later,
              stayed ? "stayed" : "left", gone);
  // The abandoned send's thread, and one that the platform keeps for itself.
  EXPECT_LE(after_first, threads_before + 2);
  EXPECT_LE(most_threads, after_first) << "more than one abandoned send";
  EXPECT_LT(slowest_later, kTimeoutMs) << "a later update waited again";
  EXPECT_NE(log.find("---WEBMOAT---HttpClient::send_request refused: a send given up on still runs"),
            std::string::npos);
  EXPECT_GE(gone, 0) << "the module stayed loaded after the send ended";
  EXPECT_LE(threads_after, after_first - 1);
}

// A body without end is ended by the download bound, not by the deadline: well inside
// the deadline, with the bound's log line. Runs before the rows below, whose abandoned
// sends keep the module (and its settings) loaded for a while.
TEST_F(HostileServerStallTest, EndlessBodyEndsAtTheBound) {
  const ULONGLONG start = GetTickCount64();
  expect_survives({"endless body",
                   redirect("2") + ", {\"method\": \"GET\", \"path\": \"/download\", \"endless\": true, "
                                   "\"content_length\": null}",
                   {WEBMOAT_ERROR_HTTP_RESPONSE}});
  const ULONGLONG elapsed = GetTickCount64() - start;
  std::printf("[ figures  ] endless body: ended after %.2f s\n", elapsed / 1000.0);
  EXPECT_LT(elapsed, kDeadlineMs - 1500);
  EXPECT_NE(sandbox_.log().find("download_to_file body longer than declared or than the bound"), std::string::npos)
      << sandbox_.log();
}

TEST_F(HostileServerStallTest, StallsEndWithinTheDeadline) {
  const std::string feed = test::feed_file_bytes(kOfferedText);
  const Case rows[] = {
      {"query never answered", R"({"method": "POST", "path": "/query", "hold": 600})",
       {WEBMOAT_ERROR_HTTP_REQUEST}},
      // The server's answer is at fault, not a write: 6.
      {"download: headers, then silence", redirect("2") + ", " + download(feed, ", \"hold_after_headers\": 600"),
       {WEBMOAT_ERROR_HTTP_RESPONSE}},
      {"download at 2 bytes a second", redirect("2") + ", " + download(feed, ", \"trickle\": 0.5"),
       {WEBMOAT_ERROR_HTTP_RESPONSE}},
      {"download without end and without Content-Length",
       redirect("2") + ", {\"method\": \"GET\", \"path\": \"/download\", \"endless\": true, \"content_length\": null}",
       {WEBMOAT_ERROR_HTTP_RESPONSE}},
      {"download declaring 2 MiB",
       redirect("2") + ", {\"method\": \"GET\", \"path\": \"/download\", \"body_size\": 2097152}",
       {WEBMOAT_ERROR_HTTP_RESPONSE}},
      {"302 to https:// on a port that never answers",
       "{\"method\": \"POST\", \"path\": \"/query\", \"status\": 302, \"headers\": ["
       "[\"X-QORA-Webmoat-Interval\", \"24\"], [\"Location\", \"https://{silent}/download\"], "
       "[\"X-QORA-Webmoat-Version\", \"2\"]]}",
       {WEBMOAT_ERROR_HTTP_REQUEST}, true},
  };
  for (const Case& row : rows) expect_ends_in_time(row);
}

// Fills the file system of the feed folder up to `left` bytes; false when it cannot.
bool fill_disk_leaving(const std::wstring& folder, ULONGLONG left) {
  ULARGE_INTEGER free_bytes;
  if (!GetDiskFreeSpaceExW(folder.c_str(), &free_bytes, nullptr, nullptr)) return false;
  if (free_bytes.QuadPart <= left) return true;
  return test::write_file(folder + L"\\filler.update",
                          std::string(static_cast<std::size_t>(free_bytes.QuadPart - left), 'f'));
}

// Run by small_disk.sh (test reliability_hostile_small_disk) with the feed folder on a
// 1 MiB tmpfs; skipped in the ordinary run.
TEST_F(HostileServerTest, DiskFullDuringTheDownload) {
  if (test::env_text(L"WEBMOAT_SMALL_DISK_PRODUCT").empty()) GTEST_SKIP() << "run through small_disk.sh";
  ASSERT_TRUE(fill_disk_leaving(sandbox_.feed_folder(), 16384));
  const std::string big = test::encrypted(test::garbage_bytes(256 * 1024));
  expect_survives({"full download onto a full disk", redirect("2") + ", " + download(big), {WEBMOAT_ERROR_FILE}});
  EXPECT_EQ(GetFileAttributesW((sandbox_.feed_folder() + L"\\l_2.db").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A patch whose new feed file does not fit on the disk: the file is written while its
// text is still being encoded, so the write fails with the first blocks already out;
// nothing of it stays, and version 1 stays installed. Run by small_disk.sh.
TEST_F(HostileServerTest, DiskFullWhileThePatchedFeedIsWritten) {
  if (test::env_text(L"WEBMOAT_SMALL_DISK_PRODUCT").empty()) GTEST_SKIP() << "run through small_disk.sh";
  const std::wstring filler = sandbox_.feed_folder() + L"\\filler.update";
  DeleteFileW(filler.c_str());  // another row's
  const std::string text = test::database_text(40000);  // three bzip2 blocks
  const std::string patch = test::encrypted(genuine_patch(kInstalledText, text));
  const std::string feed = test::feed_file_bytes(text);
  ASSERT_TRUE(fill_disk_leaving(sandbox_.feed_folder(), patch.size() + feed.size() / 2));
  expect_survives({"a patched feed onto a full disk", redirect("2", kIncremental) + ", " + download(patch),
                   {WEBMOAT_ERROR_FILE}});
  EXPECT_EQ(GetFileAttributesW((sandbox_.feed_folder() + L"\\l_2.db").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(sandbox_.count_in_log("create_feed_from_patch failed = |the new feed file cannot be written"), 1u);
  DeleteFileW(filler.c_str());
}

// Without a key, a statement that comes with the offer must fit it: the text read back
// (downloaded, or built from a patch) is the one it names, under the version offered.
TEST_F(HostileServerTest, StatementsThatDoNotFitTheOffer) {
  const std::string offered_statement = test::statement_of("2", 2, kOfferedText);
  const Case rows[] = {
      {"a genuine patch offered to a client on another base",
       redirect("2", with_incremental(statement_header(offered_statement))) + ", " +
           download(test::encrypted(genuine_patch(kOtherBase, kOfferedText))),
       {WEBMOAT_ERROR_DATA}},
      {"a feed from another text under the statement", redirect("2", statement_header(offered_statement)) + ", " +
           download(test::feed_file_bytes(kForgedText)),
       {WEBMOAT_ERROR_DATA}},
      {"a statement of another version", redirect("3", statement_header(offered_statement)) + ", " +
           download(test::feed_file_bytes(kOfferedText)),
       {WEBMOAT_ERROR_DATA}},
      {"a header that is not base64", redirect("2", "[\"X-QORA-Webmoat-Signature\", \"not base64!\"]") + ", " +
           download(test::feed_file_bytes(kOfferedText)),
       {WEBMOAT_ERROR_DATA}},
  };
  for (const Case& row : rows) expect_survives(row);
  // The very patch, applied to the base it was made for, gives the stated text: the rows
  // above fail on the digest, not on the patch.
  ASSERT_TRUE(server_.reset());
  ASSERT_TRUE(server_.script("[" + redirect("2", statement_header(offered_statement)) + ", " +
                             download(test::feed_file_bytes(kOfferedText)) + "]"));
  EXPECT_EQ(dll_->urldb_update(), WEBMOAT_OK);
  EXPECT_EQ(verdict_of(L"a.example"), 4);
}

// webmoat_keyed.dll: built with test keys A and B (cmake/test_feed_keys.cmake), as a
// client built with WEBMOAT_FEED_PUBLIC_KEY. Version v1 was installed before signing
// (its signature value is empty) and loads all the same.
class KeyedClientTest : public HostileServerTest {
 protected:
  void SetUp() override {
    dll_name_ = L"webmoat_keyed.dll";
    HostileServerTest::SetUp();
    key_a_ = test::test_key("a");
    key_b_ = test::test_key("b");
    key_c_ = test::test_key("c");
  }
  // Offers `version` with `statement` (none when empty), the body a full feed or a patch.
  int32_t update_with(const std::string& version, const std::string& statement, const std::string& body,
                      bool incremental = false) {
    std::string more = statement.empty() ? std::string() : statement_header(statement);
    if (incremental) more = more.empty() ? kIncremental : with_incremental(more);
    EXPECT_TRUE(server_.reset());
    EXPECT_TRUE(server_.script("[" + redirect(version, more) + ", " + download(body) + "]")) << server_.error();
    return dll_->urldb_update();
  }
  std::wstring feed_path(const wchar_t* version) const { return sandbox_.feed_folder() + L"\\l_" + version + L".db"; }

  std::unique_ptr<test::P256Signer> key_a_, key_b_, key_c_;
};

TEST_F(KeyedClientTest, ForgeriesNeverInstall) {
  const std::string signed2 = test::statement_of("2", 2, kOfferedText, key_a_.get());
  std::string flipped = signed2;
  flipped[flipped.find("sha256 ") + 9] ^= 1;  // the digest line: the signature no longer holds
  const std::string feed2 = download(test::feed_file_bytes(kOfferedText));
  const Case rows[] = {
      {"a feed packed with the right AES key from another text", redirect("2", statement_header(signed2)) + ", " +
           download(test::feed_file_bytes(kForgedText)),
       {WEBMOAT_ERROR_DATA}},
      {"a published folder without statements", redirect("2") + ", " + feed2, {WEBMOAT_ERROR_DATA}},
      {"an unsigned statement",
       redirect("2", statement_header(test::statement_of("2", 2, kOfferedText))) + ", " + feed2,
       {WEBMOAT_ERROR_DATA}},
      {"a statement signed by another key",
       redirect("2", statement_header(test::statement_of("2", 2, kOfferedText, key_c_.get()))) + ", " + feed2,
       {WEBMOAT_ERROR_DATA}},
      {"version 2's statement with version 3's file", redirect("2", statement_header(signed2)) + ", " +
           download(test::feed_file_bytes(kThirdText)),
       {WEBMOAT_ERROR_DATA}},
      {"a statement with a flipped bit", redirect("2", statement_header(flipped)) + ", " + feed2, {WEBMOAT_ERROR_DATA}},
      {"a 1 MB statement header",
       redirect("2", "[\"X-QORA-Webmoat-Signature\", {\"fill\": \"Q\", \"size\": 1048576}]") + ", " + feed2,
       {WEBMOAT_ERROR_DATA}},
      {"a genuine patch offered to a client on another base",
       redirect("2", with_incremental(statement_header(signed2))) + ", " +
           download(test::encrypted(genuine_patch(kOtherBase, kOfferedText))),
       {WEBMOAT_ERROR_DATA}},
      {"a genuine older feed under a new version name",
       redirect("3", statement_header(test::statement_of("v1", 1, kInstalledText, key_a_.get()))) + ", " +
           download(installed_file_),
       {WEBMOAT_ERROR_DATA}},
  };
  for (const Case& row : rows) expect_survives(row);
  EXPECT_FALSE(sandbox_.has_value(L"sequence"));
}

// The signed paths: a full download, a patch signed with the second key, no rollback,
// and the same version again once its file was discarded as corrupt.
TEST_F(KeyedClientTest, SignedUpdatesInstallAndNeverRollBack) {
  const std::string signed2 = test::statement_of("2", 5, kOfferedText, key_a_.get());
  const std::string signed3 = test::statement_of("3", 6, kThirdText, key_b_.get());
  ASSERT_EQ(update_with("2", signed2, test::feed_file_bytes(kOfferedText)), WEBMOAT_OK);
  EXPECT_EQ(verdict_of(L"a.example"), 4);
  const std::string header2 = test::statement_header(signed2);
  EXPECT_EQ(sandbox_.string_value(L"2_sig"), std::wstring(header2.begin(), header2.end()));
  ASSERT_EQ(update_with("3", signed3, test::encrypted(genuine_patch(kOfferedText, kThirdText)), true), WEBMOAT_OK);
  EXPECT_EQ(verdict_of(L"d.example"), 4);

  sandbox_.clear_log();
  EXPECT_EQ(update_with("2", signed2, test::feed_file_bytes(kOfferedText)), WEBMOAT_ERROR_DATA);
  EXPECT_NE(sandbox_.log().find("rollback: sequence 5 < 6"), std::string::npos);
  EXPECT_EQ(sandbox_.string_value(L"version"), L"3");
  EXPECT_EQ(verdict_of(L"d.example"), 4);

  // Version 3's file goes bad: a fresh load discards it, and the same signed version,
  // fetched again whole, is taken.
  std::string bytes = test::read_file(feed_path(L"3"));
  bytes[bytes.size() / 2] ^= 1;
  ASSERT_TRUE(test::write_file(feed_path(L"3"), bytes));
  EXPECT_EQ(dll_->init(), WEBMOAT_ERROR_DATA);
  ASSERT_FALSE(sandbox_.has_value(L"version"));
  EXPECT_EQ(update_with("3", signed3, test::feed_file_bytes(kThirdText)), WEBMOAT_OK);
  EXPECT_EQ(sandbox_.string_value(L"version"), L"3");
  EXPECT_EQ(verdict_of(L"d.example"), 4);
}

// Sequences are numbers, whatever their digits: 10 follows 9, and 9 after 10 is a
// rollback. An equal sequence is the installed version again only with its own text.
TEST_F(KeyedClientTest, SequencesCompareAsNumbers) {
  struct Step {
    const char* name;
    const char* version;
    std::uint64_t sequence;
    const char* text;
    int32_t result;
    const char* logged;  // in the log of a refusal
  };
  const Step steps[] = {
      {"sequence 9", "2", 9, kOfferedText, WEBMOAT_OK, nullptr},
      {"sequence 10, a digit more", "3", 10, kThirdText, WEBMOAT_OK, nullptr},
      {"sequence 9 again", "2", 9, kOfferedText, WEBMOAT_ERROR_DATA, "rollback: sequence 9 < 10"},
      {"sequence 10 under another name", "4", 10, kThirdText, WEBMOAT_ERROR_DATA, "rollback: sequence 10 = 10"},
      {"sequence 10 with another text", "3", 10, kOfferedText, WEBMOAT_ERROR_DATA, "rollback: sequence 10 = 10"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The same version offered again (the last step) needs its file gone first, as after a discard.
    if (std::string(step.version) == "3" && step.text == kOfferedText) {
      ASSERT_TRUE(DeleteFileW(feed_path(L"3").c_str()));
      EXPECT_NE(dll_->init(), WEBMOAT_OK);
      ASSERT_FALSE(sandbox_.has_value(L"version"));
    }
    sandbox_.clear_log();
    const std::string statement = test::statement_of(step.version, step.sequence, step.text, key_a_.get());
    EXPECT_EQ(update_with(step.version, statement, test::feed_file_bytes(step.text)), step.result);
    if (step.logged) {
      EXPECT_NE(sandbox_.log().find(step.logged), std::string::npos) << sandbox_.log();
    }
  }
  EXPECT_NE(sandbox_.string_value(L"sequence").find(L"10 "), std::wstring::npos);
}

// The reference server on a folder that `webmoat-feed publish --signing-key` signed with
// key B: a full download and a patch install and classify; the older version, offered
// again, is a rollback.
TEST_F(KeyedClientTest, FromAFolderThePublisherSigned) {
  test::FeedServer published;
  ASSERT_TRUE(published.available());
  ASSERT_TRUE(sandbox_.set_string(L"url", published.url()));
  dll_->set_feed_server_url(published.url().c_str());
  ASSERT_TRUE(published.offer("2"));
  ASSERT_EQ(dll_->urldb_update(), WEBMOAT_OK);  // the full feed: the server has no v1
  EXPECT_EQ(verdict_of(L"only2.example"), 4);
  ASSERT_TRUE(published.offer("3"));
  sandbox_.clear_log();
  ASSERT_EQ(dll_->urldb_update(), WEBMOAT_OK);
  EXPECT_NE(sandbox_.log().find("downloaded an incremental update, patching"), std::string::npos);
  EXPECT_EQ(verdict_of(L"only3.example"), 4);
  EXPECT_EQ(verdict_of(L"only2.example"), 1);
  ASSERT_TRUE(published.offer("1"));
  sandbox_.clear_log();
  EXPECT_EQ(dll_->urldb_update(), WEBMOAT_ERROR_DATA);
  EXPECT_NE(sandbox_.log().find("rollback: sequence 1 < 3"), std::string::npos);
  EXPECT_EQ(sandbox_.string_value(L"version"), L"3");
  EXPECT_EQ(verdict_of(L"only3.example"), 4);
}

// The Unix path of a Windows one, from Wine; empty elsewhere.
std::string unix_path_of(const std::wstring& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  const auto to_unix =
      reinterpret_cast<ToUnix>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
  char* converted = to_unix ? to_unix(path.c_str()) : nullptr;
  if (!converted) return std::string();
  std::string text = converted;
  HeapFree(GetProcessHeap(), 0, converted);
  return text;
}

// Runs a Unix program from this Wine process (Wine starts one by its path) and waits
// until `done` holds: Wine hands back no handle that waits for a Unix process.
template <typename Done>
bool run_unix(std::wstring command, Done done) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started = {};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
    return false;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  for (int i = 0; i < 400 && !done(); ++i) Sleep(25);
  return done();
}

std::wstring wide_of(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Every file below `folder` with its bytes.
std::map<std::wstring, std::string> contents_below(const std::wstring& folder) {
  std::set<std::wstring> files;
  list_files(folder, files);
  std::map<std::wstring, std::string> contents;
  for (const std::wstring& file : files) contents[file] = test::read_file(file);
  return contents;
}

// A symbolic link planted where the library writes, pointing elsewhere: the update must
// neither write through it nor sweep what lies behind it. A link under the offered
// version's file name points at a file; Wine shows that one as a plain file, without
// FILE_ATTRIBUTE_REPARSE_POINT, and follows it. A linked feed folder (or product folder)
// points at a folder of the user's own files, some of them under names the library
// makes; Wine shows a linked folder as a reparse point, and a folder below one only
// through its final path. The links are made with /bin/ln, as CreateSymbolicLinkW and
// FSCTL_SET_REPARSE_POINT make none under Wine.
TEST_F(HostileServerTest, PlantedLinkIsNotWrittenThrough) {
  if (unix_path_of(sandbox_.feed_folder()).empty()) GTEST_SKIP() << "not under Wine: no /bin/ln to plant the link";
  const std::wstring product_folder = sandbox_.feed_folder().substr(0, sandbox_.feed_folder().find_last_of(L'\\'));
  struct Row {
    const char* name;
    std::wstring link;  // what becomes a link; a folder is moved aside first
    bool folder;
    int32_t result;
  };
  const Row rows[] = {
      {"the feed folder", sandbox_.feed_folder(), true, WEBMOAT_ERROR_FILE},
      {"the product folder", product_folder, true, WEBMOAT_ERROR_FILE},
      {"the offered version's file", sandbox_.feed_folder() + L"\\l_4.db", false, WEBMOAT_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempFolder elsewhere;
    const std::wstring target = elsewhere.path() + (row.folder ? L"\\moved" : L"\\victim.txt");
    if (row.folder) {
      ASSERT_TRUE(MoveFileExW(row.link.c_str(), target.c_str(), 0));
      // The product folder's target holds no feed folder, which the update must not make.
      if (row.link == product_folder) {
        const std::wstring feeds = target + L"\\Webmoat";
        ASSERT_TRUE(MoveFileExW(feeds.c_str(), (target + L"\\feeds").c_str(), 0));
      }
      const std::wstring victims = target + (row.link == product_folder ? L"\\feeds" : L"");
      ASSERT_TRUE(CreateDirectoryW((victims + L"\\sub").c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
      for (const wchar_t* name : {L"thesis.docx", L"notes.update", L"sub\\x.txt", L"l_stray.db", L"l_1-to-2.update"}) {
        ASSERT_TRUE(test::write_file(victims + L"\\" + name, "the user's own"));
      }
    } else {
      ASSERT_TRUE(test::write_file(target, "not a feed"));
    }
    const std::map<std::wstring, std::string> before = contents_below(elsewhere.path());
    const std::wstring link_unix = wide_of(unix_path_of(row.link));
    ASSERT_TRUE(run_unix(L"/bin/ln -s " + wide_of(unix_path_of(target)) + L" " + link_unix,
                         [&] { return GetFileAttributesW(row.link.c_str()) != INVALID_FILE_ATTRIBUTES; }))
        << "the link was not planted";
    std::printf("[ figures  ] a planted link to %s as Wine shows it: attributes 0x%lx\n", row.folder ? "a folder" : "a file",
                static_cast<unsigned long>(GetFileAttributesW(row.link.c_str())));

    ASSERT_TRUE(server_.reset());
    ASSERT_TRUE(server_.script("[" + redirect("4") + ", " + download(test::feed_file_bytes(kOfferedText)) + "]"));
    sandbox_.clear_log();
    EXPECT_EQ(dll_->urldb_update(), row.result);
    EXPECT_EQ(contents_below(elsewhere.path()), before) << "written or swept through the link";
    if (row.link == product_folder) {
      EXPECT_EQ(GetFileAttributesW((target + L"\\Webmoat").c_str()), INVALID_FILE_ATTRIBUTES)
          << "a feed folder made through the link";
    }
    if (row.folder) {
      EXPECT_NE(sandbox_.log().find("reached through a link, leaving it alone"), std::string::npos);
      EXPECT_EQ(sandbox_.string_value(L"version"), kInstalled);
      EXPECT_EQ(verdict_of(L"a.example"), 2);
    } else {
      EXPECT_EQ(sandbox_.string_value(L"version"), L"4");
      EXPECT_EQ(verdict_of(L"a.example"), 4);
    }
    // The link goes (never what it points at), and a moved folder comes back.
    ASSERT_TRUE(run_unix(L"/bin/rm " + link_unix,
                         [&] { return GetFileAttributesW(row.link.c_str()) == INVALID_FILE_ATTRIBUTES; }));
    if (row.link == product_folder) {
      ASSERT_TRUE(MoveFileExW((target + L"\\feeds").c_str(), (target + L"\\Webmoat").c_str(), 0));
    }
    if (row.folder) {
      ASSERT_TRUE(MoveFileExW(target.c_str(), row.link.c_str(), 0));
    }
  }
}

TEST_F(HostileServerTest, FeedThatIsABzip2Bomb) {
  const std::string bomb = test::make_bzip2_bomb(std::uint64_t{5} << 30);
  ASSERT_FALSE(bomb.empty());
  expect_survives({"full feed that decodes to 5 GiB", redirect("2") + ", " + download(test::encrypted(bomb)),
                   {WEBMOAT_ERROR_DATA}});
}

}  // namespace
}  // namespace webmoat
