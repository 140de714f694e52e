// FileSource and whole chains headed by a real file: the feed envelope written with
// Compress and Encrypt, read back with Decrypt, Decompress and MD5Filter.
#include "filters/file_source.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "filter_test_support.h"
#include "filters/compress.h"
#include "filters/crypto_filter.h"
#include "filters/md5_filter.h"
#include "support/temp_folder.h"

namespace webmoat {
namespace {

// Checks FileSource alone and at the head of filter chains, on real files in a temporary folder
// that each test gets afresh. The tests cover opening by wide and ANSI path, a missing file,
// sharing with other handles, and a feed written to disk and read back. In the chains only the
// last filter is run; it pulls the data through the earlier ones, and an error at the head comes
// out as its result.
class FileSourceTest : public ::testing::Test {
 protected:
  std::wstring path(const wchar_t* name) const { return folder_.path() + L"\\" + name; }
  test::TempFolder folder_;
};

// readable() is false at the end of the data and also for a failed source, so the caller has to
// compare the bytes or ask at_end() to tell the two apart.
std::string read_all(ByteSource& source) {
  std::string bytes;
  char chunk[1000];
  while (source.readable()) bytes.append(chunk, source.read(chunk, sizeof chunk));
  return bytes;
}

TEST_F(FileSourceTest, ReadsAWholeFile) {
  const std::string content = test::random_bytes(70000, 4);
  ASSERT_TRUE(test::write_file(path(L"feed.db"), content));
  FileSource source(path(L"feed.db"));
  ASSERT_TRUE(source.readable());
  EXPECT_EQ(*source.remaining(), content.size());
  EXPECT_EQ(read_all(source), content);
  EXPECT_TRUE(source.at_end());
}

TEST_F(FileSourceTest, MissingFileGivesAFailedSourceAndTheChainFour) {
  FileSource missing(path(L"missing.db"));
  for (FileSource* source : {&missing}) {
    EXPECT_FALSE(source->readable());
    EXPECT_FALSE(source->at_end());
    Decrypt decrypt(nullptr, source);
    Decompress decompress(&decrypt, nullptr);
    MD5Filter md5(&decompress, nullptr);
    EXPECT_EQ(md5.run(), WEBMOAT_ERROR_STREAM);
    EXPECT_EQ(decrypt.output().size() + decompress.output().size() + md5.output().size(), 0u);
  }
}

TEST_F(FileSourceTest, OthersMayReadAndWriteButNotDeleteWhileOpen) {
  ASSERT_TRUE(test::write_file(path(L"feed.db"), "content"));
  // A writer that allows sharing can be there first.
  HANDLE writer = CreateFileW(path(L"feed.db").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  {
    // The writer already holds write access, so this open succeeds only if FileSource itself
    // shares writing.
    FileSource source(path(L"feed.db"));
    EXPECT_TRUE(source.readable());
    HANDLE reader = CreateFileW(path(L"feed.db").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    // Share mode 0 tolerates no other open reader or writer, so this open must be refused.
    HANDLE exclusive =
        CreateFileW(path(L"feed.db").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(exclusive, INVALID_HANDLE_VALUE);
    if (exclusive != INVALID_HANDLE_VALUE) CloseHandle(exclusive);
    EXPECT_FALSE(DeleteFileW(path(L"feed.db").c_str()));
    EXPECT_EQ(read_all(source), "content");
  }
  // The writer was opened without FILE_SHARE_DELETE, so it has to be closed before the delete
  // below can succeed.
  CloseHandle(writer);
  EXPECT_TRUE(DeleteFileW(path(L"feed.db").c_str()));
}

// Writes a buffer to a file in 4096-byte pieces, the way a new feed file is written.
bool copy_to_file(MemoryStream& buffer, const std::wstring& file_path) {
  HANDLE file = CreateFileW(file_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  char chunk[4096];
  while (ok && !buffer.at_end()) {
    const std::size_t got = buffer.read(chunk, sizeof chunk);
    DWORD written = 0;
    // A short write counts as a failure even when WriteFile reports success.
    ok = WriteFile(file, chunk, static_cast<DWORD>(got), &written, nullptr) && written == got;
  }
  // Closed on failure too. The handle shares nothing, so the file could not be opened for reading
  // while it stayed open.
  CloseHandle(file);
  return ok;
}

TEST_F(FileSourceTest, FeedEnvelopeRoundTripsThroughAFile) {
  const std::string text = test::database_text(40000, 6);  // > 1 MB: several pieces, several blocks
  ViewSource plain(text);
  Compress compress(nullptr, &plain);
  Encrypt encrypt(&compress, nullptr);
  ASSERT_EQ(encrypt.run(), WEBMOAT_OK);
  ASSERT_TRUE(copy_to_file(encrypt.output(), path(L"l_7.db")));

  FileSource file(path(L"l_7.db"));
  Decrypt decrypt(nullptr, &file);
  Decompress decompress(&decrypt, nullptr);
  MD5Filter md5(&decompress, nullptr);
  ASSERT_EQ(md5.run(), WEBMOAT_OK);
  ASSERT_TRUE(md5.output().join());
  EXPECT_EQ(md5.output().view(), text);
  EXPECT_TRUE(md5.digest().has_value());

  // One flipped byte in the file: the chain fails with 5.
  std::string damaged = test::read_file(path(L"l_7.db"));
  damaged[damaged.size() / 3] ^= 1;
  ASSERT_TRUE(test::write_file(path(L"l_8.db"), damaged));
  FileSource damaged_file(path(L"l_8.db"));
  Decrypt decrypt2(nullptr, &damaged_file);
  Decompress decompress2(&decrypt2, nullptr);
  MD5Filter md5_2(&decompress2, nullptr);
  EXPECT_EQ(md5_2.run(), WEBMOAT_ERROR_DATA);
  EXPECT_EQ(md5_2.output().size(), 0u);
}

}  // namespace
}  // namespace webmoat
