// The file wrappers against real files of the test prefix: the result code of every
// operation, and the kind of failure behind it. "In use" is made real by a second
// handle that denies sharing, as a virus scanner holds a file. (A read of a range that
// another handle has locked is one too on Windows; Wine does not enforce such locks on
// reads, so it cannot be shown here.)
#include "core/files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/handle.h"
#include "support/file_holder.h"
#include "support/temp_folder.h"

namespace webmoat {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  std::wstring path(const wchar_t* name) const { return folder_.path() + L"\\" + name; }

  // A file with `content`, written through the wrapper.
  void make_file(const wchar_t* name, const std::string& content) {
    File file;
    ASSERT_EQ(file.create_to_write(path(name)), WEBMOAT_OK);
    ASSERT_EQ(file.write(content.data(), content.size()), WEBMOAT_OK);
  }

  // A handle on the file that lets nobody else open, rename or delete it.
  UniqueFile hold_exclusively(const wchar_t* name) {
    return UniqueFile(CreateFileW(path(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  }

  test::TempFolder folder_;
};

TEST_F(FilesTest, WritesReadsRenamesAndDeletes) {
  const std::string content(70000, 'x');
  make_file(L"a.db", content);
  File file;
  ASSERT_EQ(file.open_to_read(path(L"a.db")), WEBMOAT_OK);
  std::uint64_t size = 0;
  ASSERT_EQ(file.size(size), WEBMOAT_OK);
  EXPECT_EQ(size, content.size());
  std::string back(content.size() + 10, '\0');
  std::size_t got = 0;
  ASSERT_EQ(file.read(&back[0], back.size(), got), WEBMOAT_OK);  // short only at the end
  EXPECT_EQ(back.substr(0, got), content);
  EXPECT_EQ(file.failure(), FileFailure::kNone);
  file = File();

  make_file(L"b.db", "old");
  FileFailure failure = FileFailure::kOther;
  EXPECT_EQ(rename_file(path(L"a.db"), path(L"b.db"), &failure), WEBMOAT_OK);  // replaces b.db
  EXPECT_EQ(failure, FileFailure::kNone);
  EXPECT_FALSE(file_exists(path(L"a.db")));
  ASSERT_TRUE(file_exists(path(L"b.db")));
  EXPECT_EQ(delete_file(path(L"b.db")), WEBMOAT_OK);
  EXPECT_FALSE(file_exists(path(L"b.db")));

  EXPECT_EQ(create_folder(path(L"sub")), WEBMOAT_OK);
  EXPECT_EQ(create_folder(path(L"sub"), &failure), WEBMOAT_OK);  // already there
  EXPECT_EQ(failure, FileFailure::kNone);
  EXPECT_TRUE(file_exists(path(L"sub")));
}

TEST_F(FilesTest, EachFailureHasItsCodeAndKind) {
  make_file(L"held.db", "held");
  make_file(L"source.db", "source");
  const UniqueFile holder = hold_exclusively(L"held.db");
  ASSERT_TRUE(holder);

  struct Row {
    const char* name;
    std::function<Result(FileFailure&)> operation;
    Result code;
    FileFailure kind;
  };
  // An operation of a fresh File on `target`, with the failure it met.
  const auto with_file = [](Result (File::*operation)(const std::wstring&), std::wstring target) {
    return [operation, target](FileFailure& failure) {
      File file;
      const Result result = (file.*operation)(target);
      failure = file.failure();
      return result;
    };
  };
  const auto open = [&](const std::wstring& target) { return with_file(&File::open_to_read, target); };
  const auto create = [&](const std::wstring& target) { return with_file(&File::create_to_write, target); };
  const Row rows[] = {
      {"open a missing file", open(path(L"missing.db")), WEBMOAT_ERROR_STREAM, FileFailure::kMissing},
      {"open in a missing folder", open(path(L"none\\a.db")), WEBMOAT_ERROR_STREAM, FileFailure::kMissing},
      {"open a file another handle holds", open(path(L"held.db")), WEBMOAT_ERROR_STREAM, FileFailure::kInUse},
      {"open a folder as a file", open(folder_.path()), WEBMOAT_ERROR_STREAM, FileFailure::kOther},
      {"create over a held file", create(path(L"held.db")), WEBMOAT_ERROR_FILE, FileFailure::kInUse},
      {"create in a missing folder", create(path(L"none\\a.db")), WEBMOAT_ERROR_FILE, FileFailure::kMissing},
      {"delete a missing file", [&](FileFailure& f) { return delete_file(path(L"missing.db"), &f); },
       WEBMOAT_ERROR_FILE, FileFailure::kMissing},
      {"delete a held file", [&](FileFailure& f) { return delete_file(path(L"held.db"), &f); }, WEBMOAT_ERROR_FILE,
       FileFailure::kInUse},
      {"delete with no path", [&](FileFailure& f) { return delete_file(L"", &f); }, WEBMOAT_ERROR_FILE,
       FileFailure::kOther},
      {"rename a missing file", [&](FileFailure& f) { return rename_file(path(L"missing.db"), path(L"x.db"), &f); },
       WEBMOAT_ERROR_FILE, FileFailure::kMissing},
      {"rename a held file", [&](FileFailure& f) { return rename_file(path(L"held.db"), path(L"x.db"), &f); },
       WEBMOAT_ERROR_FILE, FileFailure::kInUse},
      {"rename onto a held file", [&](FileFailure& f) { return rename_file(path(L"source.db"), path(L"held.db"), &f); },
       WEBMOAT_ERROR_FILE, FileFailure::kInUse},
      {"create a folder in a missing one", [&](FileFailure& f) { return create_folder(path(L"none\\sub"), &f); },
       WEBMOAT_ERROR_FILE, FileFailure::kMissing},
      {"create a folder with no path", [&](FileFailure& f) { return create_folder(L"", &f); }, WEBMOAT_ERROR_FILE,
       FileFailure::kOther},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileFailure failure = FileFailure::kNone;
    EXPECT_EQ(row.operation(failure), row.code);
    EXPECT_EQ(failure, row.kind);
  }
  EXPECT_TRUE(file_exists(path(L"held.db")));
  EXPECT_FALSE(file_exists(L""));
}

// Another process (file_holder.exe) holds the file with no sharing at all: for a moment,
// which every operation rides out, or for good, which each fails as kInUse once the
// retries (about 250 ms) are spent.
TEST_F(FilesTest, AMomentaryHoldIsWaitedOutALastingOneFails) {
  struct Row {
    const char* name;
    std::function<Result(FileFailure&)> operation;
    Result held_code;
  };
  const std::wstring target = path(L"held.db");
  const auto with_file = [](Result (File::*operation)(const std::wstring&), std::wstring where) {
    return [operation, where](FileFailure& failure) {
      File file;
      const Result result = (file.*operation)(where);
      failure = file.failure();
      return result;
    };
  };
  const Row rows[] = {
      {"open", with_file(&File::open_to_read, target), WEBMOAT_ERROR_STREAM},
      {"create", with_file(&File::create_to_write, target), WEBMOAT_ERROR_FILE},
      {"delete", [&](FileFailure& f) { return delete_file(target, &f); }, WEBMOAT_ERROR_FILE},
      {"rename", [&](FileFailure& f) { return rename_file(target, path(L"moved.db"), &f); }, WEBMOAT_ERROR_FILE},
      {"rename onto",
       [&](FileFailure& f) {
         make_file(L"source.db", "source");
         return rename_file(path(L"source.db"), target, &f);
       },
       WEBMOAT_ERROR_FILE},
  };
  for (const Row& row : rows) {
    for (const DWORD hold_ms : {DWORD{30}, DWORD{0}}) {
      SCOPED_TRACE(std::string(row.name) + (hold_ms ? ", held for 30 ms" : ", held for good"));
      delete_file(path(L"moved.db"));
      make_file(L"held.db", "held");
      test::FileHolder holder(target, true, hold_ms);
      ASSERT_TRUE(holder.holding());
      FileFailure failure = FileFailure::kNone;
      const ULONGLONG start = GetTickCount64();
      const Result result = row.operation(failure);
      if (hold_ms) {
        EXPECT_EQ(result, WEBMOAT_OK);
        EXPECT_EQ(failure, FileFailure::kNone);
      } else {
        EXPECT_EQ(result, row.held_code);
        EXPECT_EQ(failure, FileFailure::kInUse);
        const ULONGLONG waited = GetTickCount64() - start;
        EXPECT_GE(waited, 200u);
        std::printf("[ figures  ] %s, held for good: failed after %llu ms\n", row.name, waited);
      }
    }
  }
}

TEST_F(FilesTest, WritingToAReadOnlyFileFails) {
  make_file(L"a.db", "abc");
  File file;
  ASSERT_EQ(file.open_to_read(path(L"a.db")), WEBMOAT_OK);
  EXPECT_EQ(file.write("x", 1), WEBMOAT_ERROR_FILE);
  EXPECT_EQ(file.failure(), FileFailure::kOther);
}

}  // namespace
}  // namespace webmoat
