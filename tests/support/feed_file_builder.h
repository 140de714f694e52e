// Feed files and patch files for the tests, made in-process with the library's own
// filters and the build's key: the envelopes are those the updater reads and writes.
// A feed file is a database text through Compress and Encrypt; a patch file is a
// BSDIFF40 patch through Encrypt.
#pragma once

#include <string>

#include "classify/url_database.h"
#include "feed/table_reading.h"
#include "feedfile/feed_file_reader.h"
#include "filters/byte_stream.h"
#include "filters/compress.h"
#include "filters/crypto_filter.h"

namespace webmoat::test {

// The whole output of a chain that ends in `last`; empty when a stage fails.
inline std::string whole_output(StreamFilter& last) {
  if (last.run() != WEBMOAT_OK || !last.output().join()) return std::string();
  return std::string(last.output().view());
}

// One bzip2 stream of `data`, as the Compress stage writes it.
inline std::string bzip2_of(const std::string& data) {
  ViewSource source(data);
  Compress compress(nullptr, &source);
  return whole_output(compress);
}

// database text -> Compress -> Encrypt: a feed file.
inline std::string feed_file_bytes(const std::string& text) {
  ViewSource source(text);
  Compress compress(nullptr, &source);
  Encrypt encrypt(&compress, nullptr);
  return whole_output(encrypt);
}

// bytes -> Encrypt: a patch file, or a feed file from a bzip2 stream made elsewhere.
inline std::string encrypted(const std::string& bytes) {
  ViewSource source(bytes);
  Encrypt encrypt(nullptr, &source);
  return whole_output(encrypt);
}

inline std::string decrypted(const std::string& bytes) {
  ViewSource source(bytes);
  Decrypt decrypt(nullptr, &source);
  return whole_output(decrypt);
}

// The database text of a feed file on disk; empty when it does not read back.
inline std::string feed_text_of(const std::wstring& path) {
  FeedFileReader reader;
  if (!reader.read(path, nullptr).is_ok()) return std::string();
  std::string text;
  for (const std::string& piece : reader.text()) text += piece;
  return text;
}

// A feed file read into `database` as a load reads it, the table built from the blocks
// as they decode: the read's result, and the load's when the read gave 0.
struct FeedLoad {
  Result read = WEBMOAT_ERROR_GENERAL;
  Result load = WEBMOAT_ERROR_GENERAL;
  std::size_t pages_returned = 0;
  bool text_kept = false;  // the reader still held the text when the table was built
};
inline FeedLoad load_feed_file(const std::wstring& path, UrlDatabase& database) {
  FeedFileReader reader;
  TableReading table;
  FeedLoad result;
  result.read = reader.read(path, [&table] { return table.begin(); }, FeedFileReader::Text::kSinkTakesAll).code();
  result.pages_returned = reader.pages_returned();
  if (result.read != WEBMOAT_OK) return result;
  std::vector<std::string> text = reader.text();
  result.text_kept = !text.empty();
  result.load = table.load_into(database, std::move(text), reader.text_released(), reader.file_digest());
  return result;
}

}  // namespace webmoat::test
