#include "core/files.h"

#include <windows.h>

#include <algorithm>

#include "core/content_digest.h"

namespace webmoat {
namespace {

constexpr DWORD kShareMode = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr std::size_t kMaxRequest = 1u << 30;  // one ReadFile or WriteFile call

FileFailure failure_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return FileFailure::kMissing;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return FileFailure::kInUse;
    default:
      return FileFailure::kOther;
  }
}

// `code` when `succeeded` is false, with the kind of failure from the system's last error.
Result file_result(bool succeeded, Result code, FileFailure* failure) {
  const FileFailure kind = succeeded ? FileFailure::kNone : failure_of(GetLastError());
  if (failure) *failure = kind;
  return succeeded ? WEBMOAT_OK : code;
}

Result no_path(FileFailure* failure) {
  if (failure) *failure = FileFailure::kOther;
  return WEBMOAT_ERROR_FILE;
}

}  // namespace

Result File::failed(Result code) {
  failure_ = failure_of(GetLastError());
  return code;
}

Result File::open_to_read(const std::wstring& path) {
  handle_.reset(
      CreateFileW(path.c_str(), GENERIC_READ, kShareMode, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  return handle_ ? WEBMOAT_OK : failed(WEBMOAT_ERROR_STREAM);
}

Result File::open_to_read(const std::string& ansi_path) {
  handle_.reset(CreateFileA(ansi_path.c_str(), GENERIC_READ, kShareMode, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  return handle_ ? WEBMOAT_OK : failed(WEBMOAT_ERROR_STREAM);
}

Result File::create_to_write(const std::wstring& path) {
  handle_.reset(
      CreateFileW(path.c_str(), GENERIC_WRITE, kShareMode, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  return handle_ ? WEBMOAT_OK : failed(WEBMOAT_ERROR_FILE);
}

Result File::read(void* destination, std::size_t count, std::size_t& got) {
  char* out = static_cast<char*>(destination);
  got = 0;
  while (got < count) {
    const DWORD request = static_cast<DWORD>(std::min(count - got, kMaxRequest));
    DWORD chunk = 0;
    if (!ReadFile(handle_.get(), out + got, request, &chunk, nullptr)) return failed(WEBMOAT_ERROR_STREAM);
    if (chunk == 0) break;
    got += chunk;
  }
  return WEBMOAT_OK;
}

Result File::write(const void* data, std::size_t count) {
  const char* in = static_cast<const char*>(data);
  for (std::size_t done = 0; done < count;) {
    const DWORD request = static_cast<DWORD>(std::min(count - done, kMaxRequest));
    DWORD written = 0;
    if (!WriteFile(handle_.get(), in + done, request, &written, nullptr)) return failed(WEBMOAT_ERROR_FILE);
    if (written != request) {  // no error code to go by
      failure_ = FileFailure::kOther;
      return WEBMOAT_ERROR_FILE;
    }
    done += written;
  }
  return WEBMOAT_OK;
}

Result File::size(std::uint64_t& bytes) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_.get(), &size)) return failed(WEBMOAT_ERROR_STREAM);
  bytes = static_cast<std::uint64_t>(size.QuadPart);
  return WEBMOAT_OK;
}

Result delete_file(const std::wstring& path, FileFailure* failure) {
  if (path.empty()) return no_path(failure);
  return file_result(DeleteFileW(path.c_str()) != FALSE, WEBMOAT_ERROR_FILE, failure);
}

Result rename_file(const std::wstring& from, const std::wstring& to, FileFailure* failure) {
  if (from.empty() || to.empty()) return no_path(failure);
  const BOOL moved = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
  return file_result(moved != FALSE, WEBMOAT_ERROR_FILE, failure);
}

Result create_folder(const std::wstring& path, FileFailure* failure) {
  if (path.empty()) return no_path(failure);
  const bool created = CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
  return file_result(created, WEBMOAT_ERROR_FILE, failure);
}

bool file_exists(const std::wstring& path) {
  return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool FolderWatch::start(const std::wstring& folder) {
  change_.reset();
  if (!folder.empty()) change_.reset(FindFirstChangeNotificationW(folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME));
  return static_cast<bool>(change_);
}

void FolderWatch::rearm() {
  if (change_ && !FindNextChangeNotification(change_.get())) change_.reset();
}

Result digest_file(const std::wstring& path, std::string& digest, FileFailure* failure) {
  // On the stack: a reload of the loaded feed must not need the heap.
  constexpr std::size_t kBlock = 64u << 10;
  File file;
  Result result = file.open_to_read(path);
  ContentDigest content;
  if (result == WEBMOAT_OK) {
    char block[kBlock];
    std::size_t got = kBlock;
    while (result == WEBMOAT_OK && got == kBlock) {
      result = file.read(block, kBlock, got);
      content.update(block, got);
    }
  }
  if (failure) *failure = file.failure();
  if (result != WEBMOAT_OK) return result;
  digest = content.value();
  return WEBMOAT_OK;
}

}  // namespace webmoat
