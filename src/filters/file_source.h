// FileSource: a file opened for binary reading, as the input of a chain's head. Other
// openers may read and write the file meanwhile (no deny mode), but cannot delete it
// until this source is destroyed. A file that cannot be opened gives a source in the
// failure state rather than an error: run() on the chain then returns 4. One thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/content_digest.h"
#include "core/files.h"
#include "filters/byte_stream.h"

namespace webmoat {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(const std::wstring& path);
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  bool readable() const override { return !failed_; }
  bool at_end() const override { return end_; }
  std::size_t read(void* destination, std::size_t count) override;
  std::optional<std::uint64_t> remaining() const override;

  bool is_open() const { return file_.is_open(); }
  // Every byte read from here on also goes into `digest` (null: none), which must
  // outlive the reads. After the last read, at_end() says whether it saw the whole file.
  void digest_into(ContentDigest* digest) noexcept { digest_ = digest; }
  // Why the file could not be opened or read: kNone while it reads.
  FileFailure failure() const { return file_.failure(); }

 private:
  void opened(Result open_result);

  File file_;
  std::uint64_t size_at_open_ = 0;
  std::uint64_t position_ = 0;
  bool end_ = false;
  bool failed_ = false;
  ContentDigest* digest_ = nullptr;
};

}  // namespace webmoat
