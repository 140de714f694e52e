#include "core/files.h"

#include <windows.h>

#include <algorithm>

#include "core/content_digest.h"
#include "core/log.h"

namespace webmoat {
namespace {

constexpr DWORD kShareMode = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr std::size_t kMaxRequest = 1u << 30;  // one ReadFile or WriteFile call
// A scanner or an indexer holds a new or changed file for a moment: an operation that
// meets a sharing or lock violation is tried again after these pauses (250 ms in all)
// before it fails.
constexpr DWORD kHeldRetryPausesMs[] = {10, 25, 50, 75, 90};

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

bool held_by_another(DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION; }

// Runs `attempt` (true on success) until it succeeds, fails for another reason than a
// hold, or the pauses are spent. The system's last error is the last attempt's. A
// delay is logged once, when the operation ends.
template <typename Attempt>
bool retry_while_held(Attempt attempt) {
  DWORD waited = 0;
  bool done = attempt();
  for (const DWORD pause : kHeldRetryPausesMs) {
    if (done || !held_by_another(GetLastError())) break;
    Sleep(pause);
    waited += pause;
    done = attempt();
  }
  if (waited > 0) {
    const DWORD error = GetLastError();
    log_key_int(done ? L"---WEBMOAT---Files: a file held by another opener came free after ms"
                     : L"---WEBMOAT---Files: a file stayed held by another opener for ms",
                static_cast<std::int32_t>(waited));
    SetLastError(error);
  }
  return done;
}

// Opens `path`, never through a reparse point (a symbolic link or a junction planted in
// the feed folder would send the read or the write to a file elsewhere): INVALID_HANDLE_VALUE
// with ERROR_CANT_ACCESS_FILE for a reparse point, else what CreateFileW gives.
HANDLE open_no_reparse(const std::wstring& path, DWORD access, DWORD share, DWORD disposition) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    SetLastError(ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
  }
  UniqueFile file;
  retry_while_held([&] {
    file.reset(CreateFileW(path.c_str(), access, share, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return static_cast<bool>(file);
  });
  if (!file) return INVALID_HANDLE_VALUE;
  // One planted between the look and the open is the one opened, not followed: refused too.
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileInformationByHandle(file.get(), &information) &&
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    file.reset();
    SetLastError(ERROR_CANT_ACCESS_FILE);
    return INVALID_HANDLE_VALUE;
  }
  return file.release();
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
  handle_.reset(open_no_reparse(path, GENERIC_READ, kShareMode, OPEN_EXISTING));
  return handle_ ? WEBMOAT_OK : failed(WEBMOAT_ERROR_STREAM);
}

Result File::create_to_write(const std::wstring& path, bool exclusive) {
  handle_.reset(open_no_reparse(path, GENERIC_WRITE, exclusive ? 0 : kShareMode, CREATE_ALWAYS));
  return handle_ ? WEBMOAT_OK : failed(WEBMOAT_ERROR_FILE);
}

Result File::open_to_append(const std::wstring& path) {
  handle_.reset(open_no_reparse(path, GENERIC_WRITE, 0, OPEN_EXISTING));
  if (!handle_) return failed(WEBMOAT_ERROR_FILE);
  LARGE_INTEGER end{};
  if (!SetFilePointerEx(handle_.get(), LARGE_INTEGER{}, &end, FILE_END)) {
    handle_.reset();
    return failed(WEBMOAT_ERROR_FILE);
  }
  return WEBMOAT_OK;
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
  return file_result(retry_while_held([&] { return DeleteFileW(path.c_str()) != FALSE; }), WEBMOAT_ERROR_FILE, failure);
}

// Whether another opener holds `path` so that it may not be deleted or replaced now: a
// handle that shares no deletion makes an open for DELETE a sharing violation.
bool held_against_replacing(const std::wstring& path) {
  const UniqueFile probe(CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !probe && held_by_another(GetLastError());
}

Result rename_file(const std::wstring& from, const std::wstring& to, FileFailure* failure) {
  if (from.empty() || to.empty()) return no_path(failure);
  const bool moved = retry_while_held([&] {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    // A target that another opener holds gives ERROR_ACCESS_DENIED (a held source gives
    // a sharing violation): told apart from a real denial (a read-only target, say), it
    // is a hold like any other, waited out and reported as kInUse.
    if (GetLastError() == ERROR_ACCESS_DENIED && held_against_replacing(to)) SetLastError(ERROR_SHARING_VIOLATION);
    return false;
  });
  return file_result(moved, WEBMOAT_ERROR_FILE, failure);
}

Result create_folder(const std::wstring& path, FileFailure* failure) {
  if (path.empty()) return no_path(failure);
  const bool created = CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
  return file_result(created, WEBMOAT_ERROR_FILE, failure);
}

bool list_files(const std::wstring& folder, std::vector<FolderFile>& files) {
  files.clear();
  if (folder.empty()) return false;
  WIN32_FIND_DATAW found;
  const UniqueFind search(FindFirstFileW((folder + L"\\*").c_str(), &found));
  if (!search) return false;
  FILETIME now_time;
  GetSystemTimeAsFileTime(&now_time);
  const auto ticks = [](const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  const std::uint64_t now = ticks(now_time);
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::uint64_t written = ticks(found.ftLastWriteTime);
    files.push_back(FolderFile{found.cFileName, now > written ? (now - written) / 10000 : 0});
  } while (FindNextFileW(search.get(), &found));
  return true;
}

bool process_running(std::uint32_t id) {
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool folder_exists(const std::wstring& path) {
  if (path.empty()) return false;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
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
