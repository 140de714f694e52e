// Small test fixtures shared by the test programs: a scratch folder and scoped
// environment changes.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <string>

namespace webmoat::test {

// A fresh folder under the system temp folder, removed with its contents.
class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    static LONG counter = 0;
    // The process id keeps test programs running side by side apart, the counter keeps folders of
    // one process apart, even across threads, and the tick count sets this folder off from one
    // left by an earlier process with the same id. GetTempPathW ends its result with a backslash,
    // so none is added here.
    path_ = std::wstring(base) + L"webmoat-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(InterlockedIncrement(&counter)) + L"-" + std::to_wstring(GetTickCount());
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempFolder() { remove_tree(path_); }
  // A copy would remove the same folder while the other object still used it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::wstring& path() const { return path_; }

  // Works depth first, since RemoveDirectoryW takes only an empty folder. A folder that does not
  // exist yields no search handle, and the call ends quietly.
  static void remove_tree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        // Following ".." would climb into the parent and delete its other content.
        if (name == L"." || name == L"..") continue;
        const std::wstring child = folder + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          remove_tree(child);
        } else {
          // DeleteFileW refuses a read-only file, so the attribute is cleared first.
          SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(child.c_str());
        }
      } while (FindNextFileW(search, &found));
      // Closed before RemoveDirectoryW, as an open search handle can keep the folder from going.
      FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
  }

 private:
  std::wstring path_;
};

// Sets or clears environment variables, restoring every touched one on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      // A null value deletes the variable, which returns one that was not set before to that
      // state.
      SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::wstring& name, const std::wstring& value) {
    save(name);
    SetEnvironmentVariableW(name.c_str(), value.c_str());
  }
  void unset(const std::wstring& name) {
    save(name);
    SetEnvironmentVariableW(name.c_str(), nullptr);
  }

 private:
  void save(const std::wstring& name) {
    // Only the first change records a value: after set(L"A", L"1") and set(L"A", L"2") the
    // destructor brings back what A held before both.
    if (saved_.count(name)) return;
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name.c_str(), buffer, 32768);
    saved_[name] = length ? std::optional<std::wstring>(std::wstring(buffer, length)) : std::nullopt;
  }

  std::map<std::wstring, std::optional<std::wstring>> saved_;
};

// The whole content of a file, or empty when it cannot be read.
inline std::string read_file(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  std::string content;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) content.append(chunk, got);
  CloseHandle(file);
  return content;
}

inline bool write_file(const std::wstring& path, const std::string& content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
  // A short write counts as a failure too.
  return ok && written == content.size();
}

}  // namespace webmoat::test
