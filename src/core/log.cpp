#include "core/log.h"

#include <windows.h>

#include <cwchar>
#include <iterator>

#include "core/fault_point.h"
#include "core/handle.h"
#include "core/lock.h"

namespace webmoat {
namespace {

constexpr std::size_t kMaxMessage = 300;
constexpr std::size_t kMaxPath = 260;  // including the terminating NUL
constexpr wchar_t kFileName[] = L"toolbar_log.txt";
constexpr wchar_t kOldFileName[] = L"toolbar_log.old.txt";
// A line that would take the file past this size first moves it aside.
constexpr ULONGLONG kMaxFileBytes = 10 * 1024 * 1024;
// Serialises the rotation between the processes of one logon session.
constexpr wchar_t kRotationMutex[] = L"Local\\WebmoatLogRotation";
constexpr DWORD kRotationWaitMs = 2000;

// Characters outside the 8-bit range are written in the thread's ANSI code page, each
// unmappable one as that code page's default character; the separators, time stamp
// and CR LF are ASCII and so come out unchanged.
std::string to_log_bytes(std::wstring_view line) {
  if (line.empty()) return std::string();
  const int count = static_cast<int>(line.size());
  const int size = WideCharToMultiByte(CP_THREAD_ACP, 0, line.data(), count, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_THREAD_ACP, 0, line.data(), count, bytes.data(), size, nullptr, nullptr);
  return bytes;
}

std::wstring format_line(std::wstring_view message) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  wchar_t stamp[16];
  std::swprintf(stamp, 16, L"%02u:%02u:%02u", now.wHour, now.wMinute, now.wSecond);
  std::wstring line(stamp);
  line += L" | ";
  line += message.substr(0, kMaxMessage);
  line += L" ||\r\n";
  return line;
}

// Opened for appending (created when missing, never truncated), shared so that other
// programs may read, write, rename or delete the file meanwhile.
UniqueFile open_log_file(const std::wstring& path) {
  return UniqueFile(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// False also when the size cannot be read: the line is then appended as usual.
bool would_overflow(HANDLE file, std::size_t line_bytes) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return false;
  return static_cast<ULONGLONG>(size.QuadPart) + line_bytes > kMaxFileBytes;
}

bool file_would_overflow(const std::wstring& path, std::size_t line_bytes) {
  const UniqueFile file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  return file && would_overflow(file.get(), line_bytes);
}

// Moves the full log aside as "toolbar_log.old.txt", replacing an older one. Two
// processes can find the same full file: they take turns, and the second one checks
// again and finds the fresh, short file, so one rotation never moves a file made by
// another. A rename that fails (a program holds either file without delete sharing),
// or a turn that does not come, leaves the file growing past the bound; a later line
// tries again.
void rotate(const std::wstring& path, std::size_t line_bytes) {
  const UniqueHandle turn(CreateMutexW(nullptr, FALSE, kRotationMutex));
  if (!turn) return;
  const DWORD waited = WaitForSingleObject(turn.get(), kRotationWaitMs);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return;
  if (file_would_overflow(path, line_bytes)) {
    const std::wstring old_path = path.substr(0, path.size() - (std::size(kFileName) - 1)) + kOldFileName;
    MoveFileExW(path.c_str(), old_path.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  ReleaseMutex(turn.get());
}

// Writes the line whole at the end of the file, rotating first when it would not fit.
// The caller holds the write lock, so no thread of this process has the file open
// across a rotation: every line lands once, in the file that is current for it.
void append_line(const std::wstring& path, const std::string& bytes) {
  UniqueFile file = open_log_file(path);
  if (!file) return;
  if (would_overflow(file.get(), bytes.size())) {
    file.reset();
    rotate(path, bytes.size());
    file = open_log_file(path);
    if (!file) return;
  }
  DWORD written = 0;
  WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// Hands the logged form of `url` to `emit` piece by piece, in order (see
// mask_url_credentials). The query and the fragment are both masked: a fragment can
// carry tokens too (sign-in answers put "#access_token=..." there).
template <typename Emit>
void for_each_masked_piece(std::wstring_view url, Emit emit) {
  const std::size_t scheme_end = url.find(L"://");
  const std::size_t authority = scheme_end == std::wstring_view::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = url.find_first_of(L"/?#", authority);
  if (authority_end == std::wstring_view::npos) authority_end = url.size();
  const std::size_t at = url.rfind(L'@', authority_end == 0 ? 0 : authority_end - 1);
  const std::size_t colon = url.find(L':', authority);
  std::size_t rest = 0;
  if (at != std::wstring_view::npos && at >= authority && colon != std::wstring_view::npos && colon < at) {
    emit(url.substr(0, colon + 1));
    emit(L"***");
    rest = at;
  }
  std::size_t start = url.find_first_of(L"?#", authority_end);
  if (start == std::wstring_view::npos) start = url.size();
  emit(url.substr(rest, start - rest));
  // Each parameter of the query, then of the fragment, keeps its name and loses its
  // value; one without "=" is all value.
  bool in_fragment = false;
  while (start < url.size()) {
    in_fragment = in_fragment || url[start] == L'#';
    emit(url.substr(start, 1));  // the "?", "#" or "&" before the parameter
    std::size_t end = url.find_first_of(in_fragment ? L"&" : L"&#", start + 1);
    if (end == std::wstring_view::npos) end = url.size();
    const std::wstring_view parameter = url.substr(start + 1, end - start - 1);
    const std::size_t equals = parameter.find(L'=');
    if (equals != std::wstring_view::npos) {
      emit(parameter.substr(0, equals + 1));
      emit(L"***");
    } else if (!parameter.empty()) {
      emit(L"***");
    }
    start = end;
  }
}

}  // namespace

std::wstring log_file_path() {
  wchar_t folder[kMaxPath];
  const DWORD length = GetEnvironmentVariableW(L"TEMP", folder, kMaxPath);
  if (length == 0 || length >= kMaxPath) return std::wstring();
  std::wstring path(folder, length);
  if (path.back() != L'\\') path += L'\\';
  path += kFileName;
  if (path.size() + 1 > kMaxPath) return std::wstring();
  return path;
}

void log_message(std::wstring_view message) noexcept {
  try {
    const std::wstring path = log_file_path();
    if (!path.empty()) {
      const std::string bytes = to_log_bytes(format_line(message));
      // One write per line. With append access Windows places it whole at the end of
      // the file whatever others append meanwhile; Wine emulates append as
      // seek-then-write, which loses lines when two threads append at once. Lines of
      // this process are therefore written one at a time, from the open to the close,
      // which also keeps the rotation from moving a file another thread is writing.
      static Mutex write_lock;
      LockGuard guard(write_lock);
      append_line(path, bytes);
    }
  } catch (...) {
    // The line is lost; the caller carries on.
  }
  fault_point_after_log_line();  // counts every line, written or lost
}

void log_key_value(std::wstring_view key, std::wstring_view value) noexcept {
  try {
    std::wstring message(key);
    message += L" = |";
    message += value;
    log_message(message);
  } catch (...) {
  }
}

void log_key_int(std::wstring_view key, std::int32_t value) noexcept {
  log_key_value(key, std::to_wstring(value));
}

std::wstring mask_url_credentials(std::wstring_view url) {
  std::wstring masked;
  for_each_masked_piece(url, [&](std::wstring_view piece) { masked += piece; });
  return masked;
}

}  // namespace webmoat
