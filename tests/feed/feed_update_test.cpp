// The update procedure end to end: real feed server, real registry and feed folder.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <thread>
#include <vector>

#include "classify/url_database.h"
#include "core/files.h"
#include "core/handle.h"
#include "feed/feed_updater.h"
#include "support/feed_fixture.h"
#include "support/feed_servers.h"
#include "support/feed_statements.h"

namespace webmoat {
namespace {

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

class FeedUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.available()) << "run through run_with_test_server.py --publish";
    ASSERT_TRUE(server_.offer("1"));
  }
  void TearDown() override { server_.offer("3"); }

  std::wstring feed(const wchar_t* version) const { return sandbox_.feed_folder() + L"\\l_" + version + L".db"; }
  // Loads the installed feed into a fresh database and probes one key.
  std::int32_t verdict_of(const wchar_t* key) {
    UrlDatabase database;
    if (updater_.store().load(database) != WEBMOAT_OK) return -1;
    std::int32_t verdict = 0;
    return database.find_verdict(key, verdict) == WEBMOAT_OK ? verdict : 0;
  }

  test::SandboxProduct sandbox_;
  test::FeedServer server_;
  FeedUpdater updater_{sandbox_.settings_path(), server_.url(), true};
};

TEST_F(FeedUpdateTest, FreshInstallThenPatchesThenCleanup) {
  // A fresh install fetches the full version 1.
  ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
  EXPECT_TRUE(exists(feed(L"1")));
  EXPECT_EQ(sandbox_.string_value(L"version"), L"1");
  // The server's statement of version 1, as it came in the header.
  const std::string statement = test::read_file(server_.folder() + L"\\feeds\\1.statement");
  ASSERT_FALSE(statement.empty());
  const std::string header = test::statement_header(statement);
  EXPECT_EQ(sandbox_.string_value(L"1_sig"), std::wstring(header.begin(), header.end()));
  EXPECT_TRUE(sandbox_.has_value(L"lastUpdate"));
  EXPECT_FALSE(sandbox_.has_value(L"obsolete"));
  EXPECT_EQ(sandbox_.dword_value(L"interval"), 24u * 60);
  EXPECT_EQ(verdict_of(L"b.example"), 3);

  // Incremental 1 -> 2: the patch is kept, l_2.db is built and reads back.
  ASSERT_TRUE(server_.offer("2"));
  sandbox_.clear_log();
  ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
  EXPECT_NE(sandbox_.log().find("downloaded an incremental update, patching"), std::string::npos);
  EXPECT_TRUE(exists(sandbox_.feed_folder() + L"\\l_1-to-2.update"));
  EXPECT_TRUE(exists(feed(L"1")));
  EXPECT_EQ(sandbox_.string_value(L"version"), L"2");
  EXPECT_EQ(sandbox_.string_value(L"obsolete"), L"1");
  EXPECT_EQ(verdict_of(L"b.example"), 4);
  EXPECT_EQ(verdict_of(L"c.example/x"), 3);

  // 2 -> 3 deletes the obsolete version 1 and the patch applied before.
  ASSERT_TRUE(server_.offer("3"));
  ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
  EXPECT_FALSE(exists(feed(L"1")));
  EXPECT_FALSE(exists(sandbox_.feed_folder() + L"\\l_1-to-2.update"));
  EXPECT_TRUE(exists(sandbox_.feed_folder() + L"\\l_2-to-3.update"));
  EXPECT_FALSE(sandbox_.has_value(L"1_sig"));
  EXPECT_TRUE(exists(feed(L"2")));
  EXPECT_EQ(sandbox_.string_value(L"obsolete"), L"2");
  EXPECT_EQ(verdict_of(L"a.example"), 3);
  EXPECT_EQ(verdict_of(L"b.example"), 0);
}

// The update hands back the table of the version it installed, named by the digest of
// the installed file's bytes (taken while the full download decodes, or over the bytes
// a patch wrote), so that a load of that file keeps it; nothing when nothing was installed.
TEST_F(FeedUpdateTest, UpdateHandsBackTheInstalledTable) {
  struct Row {
    const char* name;
    const char* offer;
    const wchar_t* version;  // installed afterwards; null: nothing new
    const wchar_t* key;
    std::int32_t verdict;
  };
  const Row rows[] = {
      {"full download", "1", L"1", L"b.example", 3},
      {"up to date", "1", nullptr, nullptr, 0},
      {"patch", "2", L"2", L"b.example", 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(server_.offer(row.offer));
    const UpdateOutcome outcome = updater_.update();
    ASSERT_EQ(outcome.result, WEBMOAT_OK);
    if (!row.version) {
      EXPECT_EQ(outcome.table, nullptr);
      continue;
    }
    ASSERT_NE(outcome.table, nullptr);
    std::string digest;
    ASSERT_EQ(digest_file(feed(row.version), digest), WEBMOAT_OK);
    EXPECT_TRUE(outcome.table->loaded_from(digest));
    std::int32_t verdict = 0;
    EXPECT_EQ(outcome.table->find_verdict(row.key, verdict), WEBMOAT_OK);
    EXPECT_EQ(verdict, row.verdict);
  }
}

// The patch applies to the installed file decoded again. When the load took the table
// in place from that file, the file must still hold the bytes the load read: one
// rewritten since (here with another version's feed, which decodes as well) is no base
// for the patch, and nothing is installed.
TEST_F(FeedUpdateTest, PatchRefusesAnInstalledFileRewrittenSinceItsLoad) {
  ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
  const std::string installed = test::read_file(feed(L"1"));
  ASSERT_FALSE(installed.empty());
  ASSERT_TRUE(server_.offer("2"));
  struct Row {
    const char* name;
    std::string bytes_after_load;  // of l_1.db
    Result result;
    const wchar_t* version;  // installed afterwards
  };
  const Row rows[] = {
      {"rewritten since the load", server_.feed_bytes("3"), WEBMOAT_ERROR_STREAM, L"1"},
      {"the very bytes the load read", installed, WEBMOAT_OK, L"2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(test::write_file(feed(L"1"), installed));
    UrlDatabase database;
    LoadedFeed loaded;
    ASSERT_EQ(updater_.store().load(database, &loaded), WEBMOAT_OK);
    ASSERT_FALSE(row.bytes_after_load.empty());
    ASSERT_TRUE(test::write_file(feed(L"1"), row.bytes_after_load));
    sandbox_.clear_log();
    EXPECT_EQ(updater_.update(&loaded).result, row.result);
    EXPECT_EQ(sandbox_.string_value(L"version"), row.version);
    EXPECT_EQ(sandbox_.log().find("the installed feed file changed since it was loaded") != std::string::npos,
              row.result != WEBMOAT_OK);
  }
}

TEST_F(FeedUpdateTest, CurrentAnswerChangesOnlyTheSchedule) {
  ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
  const std::string before = test::read_file(feed(L"1"));
  sandbox_.delete_value(L"lastUpdate");
  sandbox_.delete_value(L"nextUpdate");
  ASSERT_EQ(updater_.update().result, WEBMOAT_OK);  // the server still offers 1
  EXPECT_EQ(test::read_file(feed(L"1")), before);
  EXPECT_FALSE(sandbox_.has_value(L"lastUpdate"));
  EXPECT_TRUE(sandbox_.has_value(L"nextUpdate"));
  EXPECT_EQ(sandbox_.string_value(L"version"), L"1");
}

TEST_F(FeedUpdateTest, InstalledFeedDeletedByHand) {
  ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
  ASSERT_TRUE(DeleteFileW(feed(L"1").c_str()));
  sandbox_.clear_log();
  UrlDatabase database;
  EXPECT_EQ(updater_.store().load(database), WEBMOAT_ERROR_STREAM);
  EXPECT_NE(sandbox_.log().find("installed DB is corrupt, discarding"), std::string::npos);
  EXPECT_FALSE(sandbox_.has_value(L"version"));
  EXPECT_FALSE(sandbox_.has_value(L"1_sig"));
  // The next update asks without a version and gets the full feed again.
  ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
  EXPECT_EQ(sandbox_.string_value(L"version"), L"1");
  EXPECT_EQ(verdict_of(L"a.example"), 2);

  // Deleted with an obsolete version beside it: fetched again, the install deletes that
  // version, and "obsolete" names none whose file is gone.
  ASSERT_TRUE(server_.offer("2"));
  ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
  ASSERT_EQ(sandbox_.string_value(L"obsolete"), L"1");
  ASSERT_TRUE(DeleteFileW(feed(L"2").c_str()));
  EXPECT_EQ(updater_.store().load(database), WEBMOAT_ERROR_STREAM);
  ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
  EXPECT_EQ(sandbox_.string_value(L"version"), L"2");
  EXPECT_FALSE(exists(feed(L"1")));
  EXPECT_FALSE(sandbox_.has_value(L"obsolete"));
}

TEST_F(FeedUpdateTest, SignatureValueDeletedByHand) {
  ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
  sandbox_.delete_value(L"1_sig");
  UrlDatabase database;
  EXPECT_EQ(updater_.store().load(database), WEBMOAT_ERROR_REGISTRY);
  EXPECT_FALSE(database.loaded());
  EXPECT_EQ(sandbox_.string_value(L"version"), L"1");
  EXPECT_TRUE(exists(feed(L"1")));
}

// A feed that does not decode goes. Should another process hold the file meanwhile (a
// scanner that lets others read it but not delete it), the file stays, and so does the
// signature value that names it to the clean-up of a later update.
TEST_F(FeedUpdateTest, UndecodableInstalledFeedIsDiscarded) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "file held meanwhile" : "file free");
    sandbox_.settings().delete_tree();
    test::TempFolder::remove_tree(sandbox_.feed_folder());
    ASSERT_TRUE(server_.offer("1"));
    ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
    std::string bytes = test::read_file(feed(L"1"));
    bytes.resize(bytes.size() - 16);
    ASSERT_TRUE(test::write_file(feed(L"1"), bytes));
    {
      UniqueFile holder;
      if (held) {
        holder.reset(CreateFileW(feed(L"1").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(holder);
      }
      UrlDatabase database;
      sandbox_.clear_log();
      EXPECT_EQ(updater_.store().load(database), WEBMOAT_ERROR_DATA);
      EXPECT_EQ(sandbox_.count_in_log("---WEBMOAT---FeedReadChain::open failed = |"), 1u);
    }
    EXPECT_FALSE(sandbox_.has_value(L"version"));
    EXPECT_EQ(exists(feed(L"1")), held);
    EXPECT_EQ(sandbox_.has_value(L"1_sig"), held) << "a file that stays keeps what names it";
    if (!held) continue;
    ASSERT_TRUE(server_.offer("2"));
    ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
    EXPECT_FALSE(exists(feed(L"1")));
    EXPECT_FALSE(sandbox_.has_value(L"1_sig"));
    EXPECT_EQ(sandbox_.string_value(L"version"), L"2");
  }
}

// Reserves the process's free address space, in large pieces first, until the
// system refuses; gives it back when it goes.
class AddressSpaceFiller {
 public:
  AddressSpaceFiller() {
    for (SIZE_T size = SIZE_T(64) << 20; size >= (SIZE_T(64) << 10); size /= 2) {
      while (void* piece = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) pieces_.push_back(piece);
    }
  }
  ~AddressSpaceFiller() {
    for (void* piece : pieces_) VirtualFree(piece, 0, MEM_RELEASE);
  }

 private:
  std::vector<void*> pieces_;
};

// A load of the very file the table came from keeps the table: the same log lines, no
// decode, so it succeeds even where a decode would now fail for want of memory.
TEST_F(FeedUpdateTest, ReloadOfTheLoadedFileKeepsItsTable) {
  ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
  UrlDatabase database;
  sandbox_.clear_log();
  ASSERT_EQ(updater_.store().load(database), WEBMOAT_OK);
  const std::string first_load = sandbox_.log();
  sandbox_.clear_log();
  ASSERT_EQ(updater_.store().load(database), WEBMOAT_OK);
  EXPECT_EQ(sandbox_.log().size(), first_load.size());  // the same lines (their times may differ)
  std::int32_t verdict = 0;
  EXPECT_EQ(database.find_verdict(L"b.example", verdict), WEBMOAT_OK);
  EXPECT_EQ(verdict, 3);

  const std::string bytes_of_1 = test::read_file(feed(L"1"));
  Result fresh = WEBMOAT_OK, again = WEBMOAT_OK;
  {
    UrlDatabase other;
    AddressSpaceFiller filler;
    again = updater_.store().load(database);
    fresh = updater_.store().load(other);
  }
  EXPECT_EQ(again, WEBMOAT_OK);
  EXPECT_NE(fresh, WEBMOAT_OK) << "the filler left room for a whole decode: the row above proves nothing";
  EXPECT_EQ(database.find_verdict(L"b.example", verdict), WEBMOAT_OK);
  // Whatever the failed fresh load did to the bookkeeping, version 1 is installed again.
  const std::string installed = test::read_file(feed(L"1"));
  ASSERT_TRUE(test::write_file(feed(L"1"), installed.empty() ? bytes_of_1 : installed));
  ASSERT_TRUE(sandbox_.set_string(L"version", L"1"));
  ASSERT_TRUE(sandbox_.set_string(L"1_sig", L""));

  // One byte changed is another file: it is decoded, and fails.
  std::string bytes = bytes_of_1;
  bytes[bytes.size() / 2] ^= 1;
  ASSERT_TRUE(test::write_file(feed(L"1"), bytes));
  EXPECT_EQ(updater_.store().load(database), WEBMOAT_ERROR_DATA);
}

// A version text in the settings key is as untrusted as the server's: one that climbs
// out of the feed folder names no version, so the file it points at is neither read as
// the feed nor deleted as a corrupt or obsolete one.
TEST_F(FeedUpdateTest, StoredVersionTextsThatNameOtherPlaces) {
  const std::wstring text = L"..\\..\\..\\victim";  // after "l_", the first ".." only undoes "l_.."
  const std::wstring victim = sandbox_.feed_folder() + L"\\..\\victim.db";  // the product folder
  for (const wchar_t* value : {L"version", L"obsolete"}) {
    SCOPED_TRACE(std::string(value, value + std::wcslen(value)));
    ASSERT_TRUE(server_.offer("1"));
    ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
    ASSERT_TRUE(test::write_file(victim, "not a feed"));
    ASSERT_TRUE(sandbox_.set_string(value, text));
    ASSERT_TRUE(sandbox_.set_string(text + L"_sig", L""));
    UrlDatabase database;
    if (std::wstring(value) == L"version") {
      EXPECT_EQ(updater_.store().load(database), WEBMOAT_ERROR_STREAM);  // no installed version
    } else {
      ASSERT_TRUE(server_.offer("2"));
      EXPECT_EQ(updater_.update().result, WEBMOAT_OK);
      EXPECT_EQ(sandbox_.string_value(L"obsolete"), L"1");
    }
    EXPECT_EQ(test::read_file(victim), "not a feed");
  }
}

// At each install, the files of the library's own names that nothing names go: not the
// versions that the settings name, not the patch that built the installed version, not
// the download of another process that runs and may still be writing it. Every other
// patch goes (refused, or applied before), and no file of another name is touched.
TEST_F(FeedUpdateTest, FilesThatNothingNamesGoAtAnInstall) {
  ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
  // A process that runs (this program, suspended) and one that no longer does.
  wchar_t own[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started = {};
  std::wstring command = L"\"" + std::wstring(own) + L"\" --gtest_list_tests";
  ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                             &startup, &started));
  const UniqueHandle live(started.hProcess), thread(started.hThread);
  const std::wstring live_id = std::to_wstring(started.dwProcessId);
  const std::wstring own_id = std::to_wstring(GetCurrentProcessId());
  DWORD gone = 4000001;
  while (UniqueHandle(OpenProcess(SYNCHRONIZE, FALSE, gone))) gone += 4;
  struct Row {
    std::wstring name;
    bool stays;
    bool old = false;  // last written two hours ago
  };
  const Row rows[] = {
      {L"l_1.db", true},
      {L"l_1-to-2.update", true},
      {L"l_0-to-1.update", false},
      {L"l_1-to-9.update", false},
      {L"l_stray.db", false},
      {L"notes.txt", true},
      {L"notes.update", true},
      {L"l_stray.db.backup", true},
      {L"l_7.db." + live_id + L".download", true},
      {L"l_8.db." + live_id + L".download", false, true},
      {L"l_9.db." + std::to_wstring(gone) + L".download", false},
      {L"l_10.db." + own_id + L".download", false},
  };
  for (const Row& row : rows) {
    if (row.name == L"l_1.db") continue;
    ASSERT_TRUE(test::write_file(sandbox_.feed_folder() + L"\\" + row.name, "x"));
    if (!row.old) continue;
    const UniqueFile file(CreateFileW((sandbox_.feed_folder() + L"\\" + row.name).c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER time{};
    time.LowPart = now.dwLowDateTime;
    time.HighPart = now.dwHighDateTime;
    time.QuadPart -= 2ull * 3600 * 10000000;
    const FILETIME then{time.LowPart, time.HighPart};
    ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &then));
  }
  ASSERT_TRUE(server_.offer("2"));
  ASSERT_EQ(updater_.update().result, WEBMOAT_OK);
  TerminateProcess(live.get(), 0);
  for (const Row& row : rows) {
    EXPECT_EQ(exists(sandbox_.feed_folder() + L"\\" + row.name), row.stays) << std::string(row.name.begin(), row.name.end());
  }
  EXPECT_TRUE(exists(feed(L"2")));
}

// A background update ends when another process installs a version, not when a file
// appears: the updating process creates its download file long before it installs it.
TEST_F(FeedUpdateTest, BackgroundModeWaitsForANewVersion) {
  ASSERT_EQ(updater_.store().make_feed_dir(), WEBMOAT_OK);
  ASSERT_TRUE(sandbox_.set_string(L"version", L"8"));
  std::thread writer([&] {
    Sleep(500);
    test::write_file(feed(L"v9"), "x");
    Sleep(1000);
    sandbox_.set_string(L"version", L"v9");
  });
  const DWORD start = GetTickCount();
  EXPECT_EQ(updater_.wait_for_other_update(), WEBMOAT_OK);
  const DWORD woken = GetTickCount() - start;
  writer.join();
  EXPECT_GE(woken, 1400u) << "woken by the download file";
  EXPECT_LT(woken, 8000u);

  const DWORD quiet_start = GetTickCount();
  std::thread toucher([&] {
    Sleep(500);
    test::write_file(feed(L"10"), "x");
    sandbox_.set_string(L"version", L"V9");  // the same version, as the registry compares names
  });
  EXPECT_EQ(updater_.wait_for_other_update(), WEBMOAT_OK);
  toucher.join();
  EXPECT_GE(GetTickCount() - quiet_start, 9500u);  // no other version: the full 10 s
  EXPECT_FALSE(sandbox_.has_value(L"nextUpdate"));
}

// Answers scripted on the test server: the feed updater points at it instead.
class ScriptedUpdateTest : public FeedUpdateTest {
 protected:
  void SetUp() override {
    FeedUpdateTest::SetUp();
    ASSERT_TRUE(test_server_.reset()) << test_server_.error();
  }
  // Installs version 1 from the real feed server first.
  void install_version_1() {
    FeedUpdater real(sandbox_.settings_path(), server_.url(), true);
    ASSERT_EQ(real.update().result, WEBMOAT_OK);
  }
  void offer(const std::string& version, const std::string& body_hex, bool incremental,
             const std::string& statement_header = std::string()) {
    std::string headers = R"([["Location","{base}/download"],["X-QORA-Webmoat-Interval","24"],)"
                          R"(["X-QORA-Webmoat-Version",")" + version + "\"]";
    if (incremental) headers += R"(,["X-QORA-Webmoat-Incremental","Yes"])";
    if (!statement_header.empty()) headers += R"(,["X-QORA-Webmoat-Signature",")" + statement_header + "\"]";
    headers += "]";
    ASSERT_TRUE(test_server_.script(R"([{"method":"POST","status":302,"headers":)" + headers +
                                    R"(},{"method":"GET","path":"/download","body_hex":")" + body_hex + "\"}]"))
        << test_server_.error();
  }

  test::TestServer test_server_;
  FeedUpdater scripted_{sandbox_.settings_path(), test_server_.url("/Services/qfd.asmx/GetFile"), true};
};

TEST_F(ScriptedUpdateTest, TruncatedFullDownloadKeepsTheInstalledFeed) {
  install_version_1();
  std::string feed2 = server_.feed_bytes("2");
  ASSERT_FALSE(feed2.empty());
  feed2.resize(feed2.size() / 2);
  offer("2", test::hex(feed2), false);
  EXPECT_EQ(scripted_.update().result, WEBMOAT_ERROR_DATA);
  EXPECT_FALSE(exists(feed(L"2")));
  EXPECT_FALSE(sandbox_.has_value(L"2_sig"));
  EXPECT_EQ(sandbox_.string_value(L"version"), L"1");
  EXPECT_EQ(sandbox_.dword_value(L"failures"), 1u);  // the quick retry is scheduled
  EXPECT_EQ(verdict_of(L"a.example"), 2);
}

// The next offer of the same version from the same place takes up where the cut one
// stopped, and the joined file installs.
TEST_F(ScriptedUpdateTest, TruncatedFullDownloadGoesOnAtTheNextUpdate) {
  install_version_1();
  const std::string feed2 = server_.feed_bytes("2");
  ASSERT_FALSE(feed2.empty());
  const std::size_t cut = feed2.size() * 9 / 10;
  const std::string offer2 = R"({"method":"POST","status":302,"headers":[["Location","{base}/download"],)"
                             R"(["X-QORA-Webmoat-Interval","24"],["X-QORA-Webmoat-Version","2"]]})";
  const std::string tag = R"(["ETag","\"feed-2\""])";
  ASSERT_TRUE(test_server_.script("[" + offer2 + R"(,{"method":"GET","headers":[)" + tag + R"(],"body_hex":")" +
                                  test::hex(feed2) + R"(","truncate_at":)" + std::to_string(cut) + "}]"));
  EXPECT_EQ(scripted_.update().result, WEBMOAT_ERROR_DATA);
  EXPECT_EQ(sandbox_.string_value(L"version"), L"1");
  EXPECT_EQ(verdict_of(L"b.example"), 3);

  const std::string range = "bytes " + std::to_string(cut) + "-" + std::to_string(feed2.size() - 1) + "/" +
                            std::to_string(feed2.size());
  ASSERT_TRUE(test_server_.script("[" + offer2 + R"(,{"method":"GET","status":206,"headers":[)" + tag +
                                  R"(,["Content-Range",")" + range + R"("]],"body_hex":")" +
                                  test::hex(feed2.substr(cut)) + "\"}]"));
  ASSERT_EQ(scripted_.update().result, WEBMOAT_OK);
  std::string head;
  ASSERT_TRUE(test_server_.request_head(-1, head));
  EXPECT_NE(head.find("\r\nRange: bytes=" + std::to_string(cut) + "-\r\n"), std::string::npos) << head;
  EXPECT_EQ(sandbox_.string_value(L"version"), L"2");
  EXPECT_EQ(test::read_file(feed(L"2")), feed2);
  EXPECT_EQ(verdict_of(L"b.example"), 4);
  EXPECT_FALSE(exists(sandbox_.feed_folder() + L"\\l_partial.download"));
  EXPECT_FALSE(exists(sandbox_.feed_folder() + L"\\l_partial.offer.download"));
}

TEST_F(ScriptedUpdateTest, PatchThatDoesNotApply) {
  install_version_1();
  // A patch made for another old text still decrypts; it is a valid envelope whose
  // content does not fit: a patch from 2 to 3 applied to version 1.
  offer("4", test::hex(server_.patch_bytes("2", "3")), true);
  const Result result = scripted_.update().result;
  // bsdiff does not check the old data: applying it to the wrong text either fails or
  // yields some text; either way version 1 must survive a failure untouched.
  if (result != WEBMOAT_OK) {
    EXPECT_EQ(result, WEBMOAT_ERROR_DATA);
    EXPECT_EQ(sandbox_.string_value(L"version"), L"1");
    EXPECT_FALSE(exists(feed(L"4")));
  }
  // Only a patch that built the installed version stays.
  EXPECT_EQ(exists(sandbox_.feed_folder() + L"\\l_1-to-4.update"), result == WEBMOAT_OK);

  offer("5", test::hex(std::string(48, 'x')), true);  // not a patch at all
  EXPECT_EQ(scripted_.update().result, WEBMOAT_ERROR_DATA);
  EXPECT_FALSE(exists(feed(L"5")));
  EXPECT_FALSE(exists(sandbox_.feed_folder() + L"\\l_1-to-5.update"));
  EXPECT_EQ(verdict_of(L"a.example") > 0, true);

  // A whole feed offered as a patch decrypts, and the patch check names the reason.
  sandbox_.clear_log();
  offer("6", test::hex(server_.feed_bytes("2")), true);
  EXPECT_EQ(scripted_.update().result, WEBMOAT_ERROR_DATA);
  EXPECT_EQ(sandbox_.count_in_log(
                "---WEBMOAT---FeedUpdater::create_feed_from_patch failed = |Patch: no BSDIFF40 signature ||"),
            1u);
}

TEST_F(ScriptedUpdateTest, OfferOfTheInstalledVersionIsRefused) {
  install_version_1();
  const std::string before = test::read_file(feed(L"1"));
  offer("1", test::hex("garbage that would have replaced the feed"), false);
  EXPECT_EQ(scripted_.update().result, WEBMOAT_ERROR_HTTP_RESPONSE);
  EXPECT_EQ(test::read_file(feed(L"1")), before);
  EXPECT_EQ(sandbox_.string_value(L"version"), L"1");
  EXPECT_EQ(verdict_of(L"a.example"), 2);
}

TEST_F(ScriptedUpdateTest, OldVersionOfferedAgainIsNotDeletedAfterInstall) {
  // Installed 2, obsolete the old one; then a server offers the old one again as a full
  // feed, under its own name or one that differs in case only (the same file and value).
  struct Row {
    const wchar_t* obsolete;
    const char* offered;
  };
  ASSERT_EQ(scripted_.store().make_feed_dir(), WEBMOAT_OK);
  for (const Row& row : {Row{L"1", "1"}, Row{L"v1", "V1"}}) {
    SCOPED_TRACE(row.offered);
    const std::wstring offered(row.offered, row.offered + std::strlen(row.offered));
    ASSERT_TRUE(test::write_file(feed(row.obsolete), server_.feed_bytes("1")));
    ASSERT_TRUE(sandbox_.set_string(std::wstring(row.obsolete) + L"_sig", L""));
    ASSERT_TRUE(test::write_file(feed(L"2"), server_.feed_bytes("2")));
    ASSERT_TRUE(sandbox_.set_string(L"2_sig", L""));
    ASSERT_TRUE(sandbox_.set_string(L"version", L"2"));
    ASSERT_TRUE(sandbox_.set_string(L"obsolete", row.obsolete));
    offer(row.offered, test::hex(server_.feed_bytes("1")), false);
    ASSERT_EQ(scripted_.update().result, WEBMOAT_OK);
    EXPECT_EQ(sandbox_.string_value(L"version"), offered);
    EXPECT_TRUE(exists(feed(offered.c_str())));
    EXPECT_TRUE(sandbox_.has_value(offered + L"_sig"));
    EXPECT_EQ(verdict_of(L"b.example"), 3);
  }
}

// The published texts of versions 1, 2 and 3 (tests/feed/CMakeLists.txt).
std::string published_text(int version) {
  return test::read_file(L"Z:" + test::env_text(L"WEBMOAT_BINARY_DIR") + L"/tests/feed/feed-" +
                         std::to_wstring(version) + L".txt");
}

// One offer against the bookkeeping it leaves: what is installed afterwards.
struct StatementRow {
  const char* name;
  std::string version;     // offered
  std::string body;        // the full feed or the patch
  bool incremental;
  std::string statement;   // the statement text; empty: no header
  Result result;
  const wchar_t* installed;  // "version" afterwards
  bool refused_at_offer = false;  // what the statement alone refuses is never downloaded
};

class StatementUpdateTest : public ScriptedUpdateTest {
 protected:
  void run(const StatementRow& row) {
    SCOPED_TRACE(row.name);
    const std::wstring before_sequence = sandbox_.string_value(L"sequence");
    const std::wstring installed_before = sandbox_.string_value(L"version");
    const std::string file_before = test::read_file(feed(installed_before.c_str()));
    const std::string header = row.statement.empty() ? std::string() : test::statement_header(row.statement);
    const std::wstring offered_name(row.version.begin(), row.version.end());
    const std::string offered_file_before = test::read_file(feed(offered_name.c_str()));
    const bool offered_value_before = sandbox_.has_value(offered_name + L"_sig");
    ASSERT_TRUE(test_server_.reset());  // a refused offer leaves its download unasked
    offer(row.version, test::hex(row.body), row.incremental, header);
    sandbox_.clear_log();
    const UpdateOutcome outcome = scripted_.update();
    EXPECT_EQ(outcome.result, row.result);
    EXPECT_EQ(sandbox_.string_value(L"version"), row.installed);
    // A status report tells a refusal apart from a failure, with the cause its log line gives.
    const bool refused = sandbox_.log().find("...refusing version " + row.version + " = |") != std::string::npos;
    EXPECT_EQ(outcome.kind == UpdateKind::kRefused, refused);
    if (refused) {
      EXPECT_NE(sandbox_.log().find(std::string(outcome.cause.begin(), outcome.cause.end()) + " ||"),
                std::string::npos);
    } else if (row.result == WEBMOAT_OK) {
      EXPECT_EQ(outcome.kind, row.incremental ? UpdateKind::kInstalledPatch : UpdateKind::kInstalledFull);
    }
    EXPECT_EQ(outcome.offered, std::wstring(row.version.begin(), row.version.end()));
    int downloads = 0;
    std::string head;
    for (int i = 0; i < test_server_.request_count(); ++i) {
      if (test_server_.request_head(i, head) && head.rfind("GET ", 0) == 0) ++downloads;
    }
    EXPECT_EQ(downloads, row.refused_at_offer ? 0 : 1);
    const std::wstring offered(row.version.begin(), row.version.end());
    if (row.result != WEBMOAT_OK) {
      EXPECT_EQ(test::read_file(feed(installed_before.c_str())), file_before);
      EXPECT_TRUE(sandbox_.has_value(installed_before + L"_sig"));
      EXPECT_EQ(sandbox_.string_value(L"sequence"), before_sequence);
      // The offered version's own file and value, such as the obsolete one's, stay as they were.
      EXPECT_EQ(test::read_file(feed(offered.c_str())), offered_file_before);
      EXPECT_EQ(sandbox_.has_value(offered + L"_sig"), offered_value_before);
    } else {
      EXPECT_EQ(sandbox_.string_value(offered + L"_sig"), std::wstring(header.begin(), header.end()));
    }
  }
};

// Without keys the statement, when there is one, must name the version and the text
// read back: a file that is not the stated one never installs (a patch on the wrong
// base: the hostile server rows); no sequence is recorded from an unsigned statement.
TEST_F(StatementUpdateTest, WithoutKeysTheDigestIsChecked) {
  install_version_1();
  const std::string text2 = published_text(2), text3 = published_text(3);
  ASSERT_FALSE(text3.empty());
  const StatementRow rows[] = {
      {"version 2's statement with version 3's file", "2", server_.feed_bytes("3"), false,
       test::statement_of("2", 2, text2), WEBMOAT_ERROR_DATA, L"1"},
      {"a genuine older feed under a new version name", "9", server_.feed_bytes("2"), false,
       test::statement_of("2", 2, text2), WEBMOAT_ERROR_DATA, L"1", true},
      {"a header that is no statement", "2", server_.feed_bytes("2"), false, "not a statement", WEBMOAT_ERROR_DATA,
       L"1", true},
      {"a full download with its statement", "2", server_.feed_bytes("2"), false, test::statement_of("2", 2, text2),
       WEBMOAT_OK, L"2"},
      {"a patch with its statement", "3", server_.patch_bytes("2", "3"), true, test::statement_of("3", 3, text3),
       WEBMOAT_OK, L"3"},
  };
  for (const StatementRow& row : rows) run(row);
  EXPECT_FALSE(sandbox_.has_value(L"sequence"));
  EXPECT_EQ(verdict_of(L"d.example"), 2);
}

// With keys (A and B, as a client built with two publisher keys): only a signed version
// installs, its sequence never goes back, and the same version may come again after its
// file was discarded. Version 1 was installed before signing, with an empty value: it
// keeps loading, and the next update must be signed.
TEST_F(StatementUpdateTest, WithKeysOnlySignedVersionsInstallAndNeverRollBack) {
  test::P256Signer key_a, key_b, stranger;
  const P256PublicKey keys[] = {key_a.point(), key_b.point()};
  scripted_.set_feed_keys(FeedKeys{keys, 2});
  install_version_1();
  ASSERT_TRUE(sandbox_.set_string(L"1_sig", L""));  // as installed before the publisher signed
  EXPECT_EQ(verdict_of(L"b.example"), 3);
  const std::string text1 = published_text(1), text2 = published_text(2), text3 = published_text(3);
  const std::string signed2 = test::statement_of("2", 20, text2, &key_a);
  const std::string signed3 = test::statement_of("3", 30, text3, &key_b);
  std::string flipped = signed2;
  flipped[flipped.find("signature ") + 12] ^= 1;
  const StatementRow first_rows[] = {
      {"no statement", "2", server_.feed_bytes("2"), false, "", WEBMOAT_ERROR_DATA, L"1", true},
      {"an unsigned statement", "2", server_.feed_bytes("2"), false, test::statement_of("2", 20, text2),
       WEBMOAT_ERROR_DATA, L"1", true},
      {"signed by another key", "2", server_.feed_bytes("2"), false, test::statement_of("2", 20, text2, &stranger),
       WEBMOAT_ERROR_DATA, L"1", true},
      {"a flipped bit in the signature", "2", server_.feed_bytes("2"), false, flipped, WEBMOAT_ERROR_DATA, L"1",
       true},
      {"version 2's statement with version 3's file", "2", server_.feed_bytes("3"), false, signed2,
       WEBMOAT_ERROR_DATA, L"1"},
      {"signed full download", "2", server_.feed_bytes("2"), false, signed2, WEBMOAT_OK, L"2"},
      {"rollback to an older signed version", "1", server_.feed_bytes("1"), false,
       test::statement_of("1", 10, text1, &key_a), WEBMOAT_ERROR_DATA, L"2", true},
      {"a genuine older feed under a new version name", "9", server_.feed_bytes("2"), false, signed2,
       WEBMOAT_ERROR_DATA, L"2", true},
      {"signed patch, by the second key", "3", server_.patch_bytes("2", "3"), true, signed3, WEBMOAT_OK, L"3"},
      {"the same sequence with another text", "4", server_.feed_bytes("2"), false,
       test::statement_of("4", 30, text2, &key_a), WEBMOAT_ERROR_DATA, L"3", true},
  };
  for (const StatementRow& row : first_rows) run(row);
  const std::string digest3 = test::sha256_hex(text3);
  EXPECT_EQ(sandbox_.string_value(L"sequence"), L"30 " + std::wstring(digest3.begin(), digest3.end()) + L" 3");
  EXPECT_NE(sandbox_.log().find("rollback: sequence 30 = 30"), std::string::npos);

  // "sequence" deleted or garbled by hand: the installed version's own signed statement
  // still says 30, so an older signed version is still a rollback.
  const std::wstring recorded = sandbox_.string_value(L"sequence");
  const StatementRow rollback = {"an older signed version once \"sequence\" is gone", "1", server_.feed_bytes("1"),
                                 false, test::statement_of("1", 10, text1, &key_a), WEBMOAT_ERROR_DATA, L"3", true};
  sandbox_.delete_value(L"sequence");
  ASSERT_FALSE(sandbox_.has_value(L"sequence"));
  run(rollback);
  ASSERT_TRUE(sandbox_.set_string(L"sequence", L"not what this library writes"));
  run(rollback);
  ASSERT_TRUE(sandbox_.set_string(L"sequence", recorded));

  // Version 3's file goes bad and is discarded; the same signed version comes again.
  std::string bytes = test::read_file(feed(L"3"));
  bytes.resize(bytes.size() - 16);
  ASSERT_TRUE(test::write_file(feed(L"3"), bytes));
  UrlDatabase database;
  EXPECT_EQ(scripted_.store().load(database), WEBMOAT_ERROR_DATA);
  ASSERT_FALSE(sandbox_.has_value(L"version"));
  ASSERT_TRUE(test_server_.reset());  // the last row's download was never asked for
  offer("3", test::hex(server_.feed_bytes("3")), false, test::statement_header(signed3));
  EXPECT_EQ(scripted_.update().result, WEBMOAT_OK);
  EXPECT_EQ(sandbox_.string_value(L"version"), L"3");
  EXPECT_EQ(verdict_of(L"d.example"), 2);
}

// A leaked key A signs a version with the highest sequence there is. A client that still
// trusts A refuses every later version as a rollback, as it must; once the publisher has
// rotated to B and ships clients that trust B only, such a client ignores the sequence A
// recorded, and the genuine next version installs.
TEST_F(StatementUpdateTest, ARetiredKeysSequenceHoldsNothingBack) {
  test::P256Signer key_a, key_b;
  const P256PublicKey both[] = {key_a.point(), key_b.point()};
  const P256PublicKey rotated[] = {key_b.point()};
  scripted_.set_feed_keys(FeedKeys{both, 2});
  install_version_1();
  ASSERT_TRUE(sandbox_.set_string(L"1_sig", L""));
  const std::string text2 = published_text(2), text3 = published_text(3);
  const std::string genuine = test::statement_of("4", 40, text3, &key_b);
  run({"a leaked key's highest sequence", "evil", server_.feed_bytes("2"), false,
       test::statement_of("evil", 9223372036854775807ull, text2, &key_a), WEBMOAT_OK, L"evil"});
  run({"the genuine next version, to a client that trusts the leaked key", "4", server_.feed_bytes("3"), false,
       genuine, WEBMOAT_ERROR_DATA, L"evil", true});
  scripted_.set_feed_keys(FeedKeys{rotated, 1});
  run({"the genuine next version, to a client that trusts the new key only", "4", server_.feed_bytes("3"), false,
       genuine, WEBMOAT_OK, L"4"});
  EXPECT_NE(sandbox_.string_value(L"sequence").find(L"40 "), std::wstring::npos);
}

}  // namespace
}  // namespace webmoat
