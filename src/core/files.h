// The file operations of the feed store. Each turns the system's error into a result
// code here, once, and tells besides what kind of failure it met (FileFailure): a file
// that is not there, one that another process holds for a moment (virus scanners and
// indexers open a new file as soon as it appears), or any other fault. Only the first
// justifies throwing bookkeeping away; the second may pass if asked again.
// Stateless functions, any thread; a File belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/result.h"

namespace webmoat {

enum class FileFailure {
  kNone,     // the call succeeded
  kMissing,  // the file, or a folder on its path, is not there
  kInUse,    // another opener holds the file: a sharing or a lock violation
  kOther,    // anything else: access, disk, device, name
};

// One open file. Other openers may read and write it meanwhile (no deny mode) but
// cannot delete or rename it while it is open. A file that another opener holds for a
// moment is asked for again over about 250 ms before an open, a delete or a rename
// fails (kInUse). A reparse point (a symbolic link, a junction) is never opened nor
// followed: it fails as kOther.
class File {
 public:
  // Opens an existing file to read: 0, or 4 (WEBMOAT_ERROR_STREAM).
  Result open_to_read(const std::wstring& path);
  // Creates the file to write, emptying one that is there: 0, or 3 (WEBMOAT_ERROR_FILE).
  Result create_to_write(const std::wstring& path) { return create_to_write(path, false); }
  // The same; with `exclusive`, nobody else may open it while it is open.
  Result create_to_write(const std::wstring& path, bool exclusive);
  // Opens an existing file to write after its last byte, nobody else opening it
  // meanwhile: 0, or 3.
  Result open_to_append(const std::wstring& path);

  // Up to `count` bytes; `got` falls short of `count` only at the end of the file: 0, or
  // 4 with `got` the bytes read before the error.
  Result read(void* destination, std::size_t count, std::size_t& got);
  // All `count` bytes: 0, or 3.
  Result write(const void* data, std::size_t count);
  // The size at this moment: 0, or 4.
  Result size(std::uint64_t& bytes);

  bool is_open() const { return static_cast<bool>(handle_); }
  // What the last call that failed met; kNone while every call has succeeded.
  FileFailure failure() const { return failure_; }

 private:
  Result failed(Result code);

  UniqueFile handle_;
  FileFailure failure_ = FileFailure::kNone;
};

// Each of these answers 0 or 3 (WEBMOAT_ERROR_FILE) and, when `failure` is given, sets
// it to the kind of failure (kNone on success). An empty path names nothing: 3, kOther.

// Deletes a file; a file that is not there is a failure (kMissing).
Result delete_file(const std::wstring& path, FileFailure* failure = nullptr);
// Renames a file, replacing a file of the new name.
Result rename_file(const std::wstring& from, const std::wstring& to, FileFailure* failure = nullptr);
// Creates one folder in a folder that exists; a folder (or file) already of that name
// counts as success.
Result create_folder(const std::wstring& path, FileFailure* failure = nullptr);

// The digest (content_digest.h) of a whole file's bytes, read in blocks: 0, or 4 when it
// cannot be opened or read, with the kind of failure.
Result digest_file(const std::wstring& path, std::string& digest, FileFailure* failure = nullptr);

// One file of a folder, as list_files saw it.
struct FolderFile {
  std::wstring name;
  std::uint64_t age_ms;  // since its last write; 0 when that lies in the future
};

// The files (not the folders) in `folder`: false when it cannot be listed.
bool list_files(const std::wstring& folder, std::vector<FolderFile>& files);

// Whether the process of that id runs now, as far as this user may tell: one of another
// user that cannot be opened counts as running.
bool process_running(std::uint32_t id);

// Whether a folder (not a file) of that name is there now.
bool folder_exists(const std::wstring& path);

// Whether a file or folder of that name is there now.
bool file_exists(const std::wstring& path);

// A watch on the names in one folder: its handle is signalled when a file is created,
// deleted or renamed there. One thread at a time.
class FolderWatch {
 public:
  // Starts watching `folder`: false when it cannot be watched (it is not there, or empty).
  bool start(const std::wstring& folder);
  // What to wait on; null when nothing is watched.
  HANDLE handle() const { return change_.get(); }
  // After the handle was signalled: watches for the next change.
  void rearm();

 private:
  UniqueChangeNotification change_;
};

}  // namespace webmoat
