// Reads one stored feed back to its database text: file → Decrypt → Decompress →
// MD5Filter. Lives for one read, on one thread: create it empty, open it, take text(),
// destroy it. Once the text is complete only the last stage holds anything: the file
// is closed and the earlier stages are gone, so a load needs no more memory than the
// text itself. A feed of some size takes a shorter way first: decrypted in pages of its
// own, whose pages go back to the system while its blocks decode on several threads;
// where that declines, the chain reads the file again from its first byte.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "classify/url_table.h"
#include "core/content_digest.h"
#include "core/files.h"
#include "core/result.h"
#include "core/text_sink.h"
#include "filters/sha256.h"

namespace webmoat {

class Decompress;
class Decrypt;
class FileSource;
class MD5Filter;
class MemoryStream;
class TextDigest;
class UrlDatabase;

// The threads a table build shares its work out to: the block coders'.
UrlTable::ParallelFor table_build_threads();

// The chain is the sink of its own decoder's blocks (core/text_sink.h): it builds the
// table from them and hands them to the text's digest.
class FeedReadChain final : private TextSink {
 public:
  FeedReadChain();
  ~FeedReadChain() override;  // deletes the MD5 stage, Decompress, Decrypt, then the file
  FeedReadChain(const FeedReadChain&) = delete;
  FeedReadChain& operator=(const FeedReadChain&) = delete;

  // 0 when the text is complete; 4 when the file is missing or unreadable; 5 when the
  // bytes fail a stage (wrong key, damaged or truncated data); 1 when a stage fails for
  // want of memory or because the platform's cryptography fails by itself. A failure
  // writes one log line with its reason (failure()). Other
  // openers may read and write the file meanwhile. The signature is not checked: no
  // stored feed carries one. The path is wide, so that a profile folder whose name
  // the ANSI code page cannot spell still opens. Never throws.
  Result open(const std::wstring& path, const std::string& signature) noexcept;

  // The database text after open() returned 0, handed over in the pieces it was
  // decoded into (UrlDatabase::load_from_text keeps them as they are). The chain holds
  // no text afterwards: a second call returns none. Nor does a read that built the
  // table on the way (build_table_while_reading) with the block decoder, which lets
  // each block go once the table has taken it up.
  std::vector<std::string> text();

  // For a load: called before open(), the chain builds the table from each decoded
  // block while later blocks still decode. Then, after open() returned 0, load_into()
  // puts the table in place, with the results of UrlDatabase::load_from_text and
  // instead of text(); where the blocks were not decoded that way it loads the text.
  // `source` names the bytes read (UrlDatabase::load_from_text).
  void build_table_while_reading() { build_table_ = true; }
  Result load_into(UrlDatabase& database, std::string source = std::string()) noexcept;
  // Called before open(), the chain also takes the digest (core/content_digest.h) of
  // the file's bytes as it reads them; after open() returned 0, file_digest() is that
  // digest, or empty when the decode stopped before the file's end.
  void digest_while_reading() { digest_ = std::make_unique<ContentDigest>(); }
  const std::string& file_digest() const { return file_digest_; }
  // Called before open(), the chain also takes the SHA-256 of the decoded text, on a
  // helper thread as the blocks decode (text_digest.h); after open() returned 0 and
  // before load_into() or text(), text_sha256() gives it: 0, or 5 with the reason.
  void sha256_while_reading();
  Result text_sha256(Sha256::Digest& digest, std::wstring& reason) noexcept;
  // What the file met when open() failed on it: missing, held by another opener, or
  // another fault; kNone when the file read.
  FileFailure file_failure() const;
  // Why open() failed, as the failing stage gave it (filters/filter_failure.h).
  std::wstring failure() const;
  // Bytes of the decrypted feed whose pages went back to the system while its blocks
  // decoded, also when that way declined and the chain read the file again (0 when the
  // shorter way was not taken): for tests and measurement.
  std::size_t pages_returned() const { return pages_returned_; }

 private:
  enum class TableState { kNone, kBuilding, kAbandoned };
  bool take(std::string_view block, std::size_t index, std::size_t blocks) noexcept override;
  void join(std::string_view block, std::size_t index, std::size_t blocks) noexcept override;
  bool failed() const noexcept override { return table_failed_.load(); }
  void begin_table();
  bool open_paged(const std::wstring& path);
  Result open_chain(const std::wstring& path) noexcept;

  bool build_table_ = false;
  TableState table_state_ = TableState::kNone;
  UrlTable table_;  // built from the decoded blocks as they come
  // Set by any decoder thread that met a failure building the table; the calling
  // thread then gives it up, and the table goes once the decoders are done.
  std::atomic<bool> table_failed_{false};
  std::unique_ptr<ContentDigest> digest_;
  std::string file_digest_;
  std::unique_ptr<FileSource> file_;
  std::unique_ptr<Decrypt> decrypt_;
  std::unique_ptr<Decompress> decompress_;
  std::unique_ptr<MD5Filter> md5_;
  std::unique_ptr<MemoryStream> paged_text_;  // the text, when the paged way made it
  std::size_t pages_returned_ = 0;
  bool text_observed_ = false;  // every block of the text went through join()
  bool text_released_ = false;  // and was let go there: the table holds what it needs
  // Last: destroyed first, so its helper stops before the blocks it may read go.
  std::unique_ptr<TextDigest> text_digest_;
};

}  // namespace webmoat
