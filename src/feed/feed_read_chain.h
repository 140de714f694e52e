// Reads one stored feed back to its database text: file → Decrypt → Decompress →
// MD5Filter. Lives for one read, on one thread: create it empty, open it, take text(),
// destroy it. Once the text is complete only the last stage holds anything: the file
// is closed and the earlier stages are gone, so a load needs no more memory than the
// text itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/result.h"

namespace webmoat {

class Decompress;
class Decrypt;
class FileSource;
class MD5Filter;

class FeedReadChain {
 public:
  FeedReadChain();
  ~FeedReadChain();  // deletes the MD5 stage, Decompress, Decrypt, then the file
  FeedReadChain(const FeedReadChain&) = delete;
  FeedReadChain& operator=(const FeedReadChain&) = delete;

  // 0 when the text is complete; 4 when the file is missing or unreadable; 5 when a
  // stage fails (wrong key, damaged or truncated data, the provider, memory). Other
  // openers may read and write the file meanwhile. The signature is not checked: no
  // stored feed carries one. The path is wide, so that a profile folder whose name
  // the ANSI code page cannot spell still opens. Never throws.
  Result open(const std::wstring& path, const std::string& signature) noexcept;

  // The database text after open() returned 0, handed over in the pieces it was
  // decoded into (UrlDatabase::load_from_text keeps them as they are). The chain holds
  // no text afterwards: a second call returns none.
  std::vector<std::string> text();

  // What the file met when open() failed on it: missing, held by another opener, or
  // another fault; kNone when the file read.
  FileFailure file_failure() const;

 private:
  std::unique_ptr<FileSource> file_;
  std::unique_ptr<Decrypt> decrypt_;
  std::unique_ptr<Decompress> decompress_;
  std::unique_ptr<MD5Filter> md5_;
};

}  // namespace webmoat
