// FeedFileReader: reads one feed file back to its database text. A feed file is
// AES-256-CBC (filters/crypto_filter.h) over one bzip2 stream of the text. Lives for one
// read, on one thread: create it, read(), then take what it found.
//
// A feed of some size takes a short way: the file read whole into pages of its own,
// decrypted there, its blocks decoded on several threads and each page returned as soon
// as the blocks in it are taken up. Where that declines, the reader reads the file again
// from its first byte through the serial chain (file, Decrypt, Decompress, MD5Filter),
// which also gives every error. Either way the file's bytes are read once a way, and the
// file's digest (core/content_digest.h) is taken as they are read.
//
// The blocks of the text go to a sink (core/text_sink.h) as they decode; once the read is
// done only the text (where it is kept) remains: the file is closed and the stages are
// gone, so a load needs no more memory than the text itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/status.h"
#include "core/text_sink.h"

namespace webmoat {

class ContentDigest;
class MD5Filter;
class MemoryStream;

class FeedFileReader {
 public:
  // Gives the sink for one way of reading, fresh (nothing handed to it yet): called
  // before each way, so twice when the short way declines after some blocks went to the
  // sink. Null: no sink.
  using SinkForRead = std::function<TextSink*()>;

  // What becomes of the decoded text: kept whole, to hand over as pieces (text()); or let
  // go block by block on the short way, for a sink that takes up every block. Should that
  // sink give up (failed()) the text it needs is gone, and the reader reads the file
  // again, keeping the text.
  enum class Text { kKeep, kSinkTakesAll };

  FeedFileReader();
  ~FeedFileReader();
  FeedFileReader(const FeedFileReader&) = delete;
  FeedFileReader& operator=(const FeedFileReader&) = delete;

  // 0 when the text is complete; 4 when the file is missing or unreadable; 5 when the
  // bytes fail a stage (wrong key, damaged or truncated data); 1 when a stage fails for
  // want of memory or because the platform's cryptography fails by itself. The reason
  // is the failing stage's (filters/filter_failure.h); a failure also writes it in one
  // log line. Other openers may read and write the file meanwhile. The path is wide, so
  // that a profile folder whose name the ANSI code page cannot spell still opens.
  // Once only. Never throws.
  Status read(const std::wstring& path, const SinkForRead& sink_for_read, Text text = Text::kKeep) noexcept;

  // After read() returned 0: the digest of the file's bytes, or empty when the decode
  // stopped before the file's end.
  const std::string& file_digest() const { return file_digest_; }
  // After read() returned 0: the decoded text's size in bytes.
  std::uint64_t text_size() const { return text_size_; }
  // Whether the sink had every block of the text, in order (the serial decoder, which a
  // small feed or one processor takes, hands none over).
  bool sink_had_every_block() const { return sink_had_every_block_; }
  // Whether the text was let go as the sink took it up (Text::kSinkTakesAll).
  bool text_released() const { return text_released_; }
  // The database text after read() returned 0, handed over in the pieces it was decoded
  // into (UrlDatabase::load_from_text keeps them as they are); none when it was let go.
  // The reader holds no text afterwards: a second call returns none.
  std::vector<std::string> text();
  // What the file met when read() failed on it: missing, held by another opener, or
  // another fault; kNone when the file read.
  FileFailure file_failure() const { return file_failure_; }
  // Bytes of the decrypted feed whose pages went back to the system while its blocks
  // decoded, also when that way declined and the reader read the file again (0 when the
  // short way was not taken): for tests and measurement.
  std::size_t pages_returned() const { return pages_returned_; }

 private:
  bool read_paged(const std::wstring& path, TextSink* sink, Text text);
  Status read_serially(const std::wstring& path, TextSink* sink) noexcept;

  std::string file_digest_;
  std::uint64_t text_size_ = 0;
  bool sink_had_every_block_ = false;
  bool text_released_ = false;
  FileFailure file_failure_ = FileFailure::kNone;
  std::size_t pages_returned_ = 0;
  std::unique_ptr<MemoryStream> paged_text_;  // the text, when the short way made it
  std::unique_ptr<MD5Filter> serial_text_;    // the serial chain's last stage, holding the text
};

}  // namespace webmoat
