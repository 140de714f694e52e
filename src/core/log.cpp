#include "core/log.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <mutex>

#include "core/fault_point.h"
#include "core/handle.h"
#include "core/lock.h"
#include "core/text.h"

namespace webmoat {
namespace {

// True when the text after the ":" at `colon` is a port: digits up to the end or to a
// "/", "?" or "#".
bool is_port(std::wstring_view url, std::size_t colon) {
  std::size_t end = colon + 1;
  while (end < url.size() && url[end] >= L'0' && url[end] <= L'9') ++end;
  return end > colon + 1 && (end == url.size() || url[end] == L'/' || url[end] == L'?' || url[end] == L'#');
}

// Hands the logged form of `url` to `emit` piece by piece, in order (see
// mask_url_credentials). A password may hold a raw "/", "?" or "@" (a host passes
// what its user typed), so it runs from the user name's ":" to the last "@" before the
// fragment: where the text could be read either way, more is masked, never less. The
// query and the fragment are both masked: a fragment can carry tokens too (sign-in
// answers put "#access_token=..." there).
template <typename Emit>
void for_each_masked_piece(std::wstring_view url, Emit emit) {
  const std::size_t scheme_end = url.find(L"://");
  const std::size_t authority = scheme_end == std::wstring_view::npos ? 0 : scheme_end + 3;
  // The user name ends at a ":" that comes before any "/", "?", "#" or "@".
  const std::size_t colon = url.find_first_of(L":/?#@", authority);
  std::size_t rest = 0;  // where the text goes on unmasked
  if (colon != std::wstring_view::npos && url[colon] == L':' && !is_port(url, colon)) {
    const std::size_t fragment = url.find(L'#', colon);
    const std::size_t at = fragment == std::wstring_view::npos ? url.rfind(L'@') : url.rfind(L'@', fragment);
    if (at != std::wstring_view::npos && at > colon) {
      emit(url.substr(0, colon + 1));
      emit(L"***");
      rest = at;
    }
  }
  std::size_t start = url.find_first_of(L"?#", url.find_first_of(L"/?#", rest == 0 ? authority : rest));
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

#if WEBMOAT_DIAGNOSTIC_LOG

constexpr std::size_t kMaxMessage = 300;
constexpr std::size_t kMaxPath = 260;  // including the terminating NUL
constexpr wchar_t kFileName[] = L"toolbar_log.txt";
constexpr wchar_t kOldFileName[] = L"toolbar_log.old.txt";
// A line that would take the file past this size first moves it aside.
constexpr ULONGLONG kMaxFileBytes = 10 * 1024 * 1024;
// Serialises the rotation between the processes of one logon session. It is only ever
// tried, never waited for: any process of the session can take it and keep it, and a
// wait would then stall every line of every process.
constexpr wchar_t kRotationMutex[] = L"Local\\WebmoatLogRotation";

// The log file's path for this moment's TEMP, built in place: the lookup that every
// call makes, the log-off calls included, allocates nothing.
class LogPath {
 public:
  LogPath() {
    const DWORD length = GetEnvironmentVariableW(L"TEMP", text_, kMaxPath);
    if (length == 0 || length >= kMaxPath) return;
    std::size_t size = length;
    if (text_[size - 1] != L'\\') text_[size++] = L'\\';
    if (size + std::size(kFileName) > kMaxPath) return;  // the name's NUL included
    std::wmemcpy(text_ + size, kFileName, std::size(kFileName));
    length_ = size + std::size(kFileName) - 1;
  }
  LogPath(const LogPath&) = delete;
  LogPath& operator=(const LogPath&) = delete;

  explicit operator bool() const { return length_ != 0; }
  const wchar_t* c_str() const { return text_; }
  std::wstring_view view() const { return std::wstring_view(text_, length_); }

 private:
  wchar_t text_[kMaxPath];
  std::size_t length_ = 0;
};


// The message of one line, gathered from its pieces: the first 300 characters of
// their concatenation.
class Message {
 public:
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  void append(std::wstring_view piece) {
    const std::size_t taken = std::min(piece.size(), kMaxMessage - length_);
    std::wmemcpy(text_ + length_, piece.data(), taken);
    length_ += taken;
  }
  std::wstring_view view() const { return std::wstring_view(text_, length_); }

 private:
  wchar_t text_[kMaxMessage];
  std::size_t length_ = 0;
};

// The bytes of one line: "HH:MM:SS | " + message + " ||\r\n". Characters outside the
// 8-bit range are written in the thread's ANSI code page, each unmappable one as that
// code page's default character; a NUL is written as a NUL byte. ASCII text, all of
// the usual lines, needs no conversion call.
std::string compose_line(std::wstring_view message) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  const unsigned fields[] = {now.wHour, now.wMinute, now.wSecond};
  char stamp[] = "00:00:00 | ";
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    stamp[3 * i] = static_cast<char>('0' + fields[i] / 10 % 10);
    stamp[3 * i + 1] = static_cast<char>('0' + fields[i] % 10);
  }
  constexpr char kEnd[] = " ||\r\n";
  std::string line;
  line.reserve(std::size(stamp) + message.size() + std::size(kEnd));
  line.append(stamp, std::size(stamp) - 1);
  // The conversion ends a text at a NUL, so each stretch between NULs goes on its own.
  NarrowBuffer buffer;
  while (true) {
    const std::size_t nul = message.find(L'\0');
    line += to_narrow(message.substr(0, nul), buffer);
    if (nul == std::wstring_view::npos) break;
    line += '\0';
    message.remove_prefix(nul + 1);
  }
  line.append(kEnd, std::size(kEnd) - 1);
  return line;
}

// Opened for appending (created when missing, never truncated), shared so that other
// programs may read, write, rename or delete the file meanwhile.
UniqueFile open_log_file(const LogPath& path) {
  return UniqueFile(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// False also when the size cannot be read: the line is then appended as usual.
bool would_overflow(HANDLE file, std::size_t line_bytes) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return false;
  return static_cast<ULONGLONG>(size.QuadPart) + line_bytes > kMaxFileBytes;
}

bool file_would_overflow(const LogPath& path, std::size_t line_bytes) {
  const UniqueFile file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  return file && would_overflow(file.get(), line_bytes);
}

// Moves the full log aside as "toolbar_log.old.txt", replacing an older one. Two
// processes can find the same full file: the one that gets the turn checks again under
// it and finds the fresh, short file if the other came first, so one rotation never
// moves a file made by another. A rename that fails (a program holds either file
// without delete sharing), or a turn that is taken, leaves the file growing past the
// bound; a later line tries again.
void rotate(const LogPath& path, std::size_t line_bytes) {
  std::wstring old_path(path.view().substr(0, path.view().size() - (std::size(kFileName) - 1)));
  old_path += kOldFileName;  // before the turn is taken: nothing throws while it is held
  const UniqueHandle turn(CreateMutexW(nullptr, FALSE, kRotationMutex));
  if (!turn) return;
  const DWORD waited = WaitForSingleObject(turn.get(), 0);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return;
  if (file_would_overflow(path, line_bytes)) {
    MoveFileExW(path.c_str(), old_path.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
  ReleaseMutex(turn.get());
}

// Writes the line whole at the end of the file, rotating first when it would not fit.
// The caller holds the write lock, so no thread of this process has the file open
// across a rotation: every line lands once, in the file that is current for it.
void append_line(const LogPath& path, const std::string& bytes) {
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

// Writes the line of `message`; a failure on the way loses it.
void write_line(const LogPath& path, const Message& message) noexcept {
  try {
    const std::string bytes = compose_line(message.view());
    // One write per line. With append access Windows places it whole at the end of
    // the file whatever others append meanwhile; Wine emulates append as
    // seek-then-write, which loses lines when two threads append at once. Lines of
    // this process are therefore written one at a time, from the open to the close,
    // which also keeps the rotation from moving a file another thread is writing.
    static StaticLock write_lock;
    const std::lock_guard<StaticLock> guard(write_lock);
    append_line(path, bytes);
  } catch (...) {
    // The line is lost; the caller carries on.
  }
}

// Without a log path nothing is built: the message pieces are gathered only when the
// line will be written.
template <typename Gather>
void log_line(Gather gather) noexcept {
  const LogPath path;
  if (path) {
    Message message;
    gather(message);
    write_line(path, message);
  }
  fault_point_after_log_line();  // counts every line, written or lost
}

#endif  // WEBMOAT_DIAGNOSTIC_LOG

}  // namespace

#if WEBMOAT_DIAGNOSTIC_LOG

std::wstring log_file_path() {
  const LogPath path;
  return std::wstring(path.view());
}

void log_message(std::wstring_view message) noexcept {
  log_line([&](Message& line) { line.append(message); });
}

void log_key_value(std::wstring_view key, std::wstring_view value) noexcept {
  log_line([&](Message& line) {
    line.append(key);
    line.append(L" = |");
    line.append(value);
  });
}

void log_key_int(std::wstring_view key, std::int32_t value) noexcept {
  log_line([&](Message& line) {
    wchar_t digits[16];
    const int length = std::swprintf(digits, std::size(digits), L"%d", static_cast<int>(value));
    line.append(key);
    line.append(L" = |");
    line.append(std::wstring_view(digits, length > 0 ? static_cast<std::size_t>(length) : 0));
  });
}

void log_key_url(std::wstring_view key, std::wstring_view url) noexcept {
  log_line([&](Message& line) {
    line.append(key);
    line.append(L" = |");
    for_each_masked_piece(url, [&](std::wstring_view piece) { line.append(piece); });
  });
}

#else

std::wstring log_file_path() { return std::wstring(); }

#endif  // WEBMOAT_DIAGNOSTIC_LOG

std::wstring mask_url_credentials(std::wstring_view url) {
  std::wstring masked;
  for_each_masked_piece(url, [&](std::wstring_view piece) { masked += piece; });
  return masked;
}

}  // namespace webmoat
