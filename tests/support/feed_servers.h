// Access to the servers that run_with_test_server.py starts for a test program: the
// reference feed server (its URL, and its folder, whose "latest" file picks the
// version it offers) and the scriptable test server.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "support/temp_folder.h"
#include "support/test_server.h"

namespace webmoat::test {

inline std::wstring env_text(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD length = GetEnvironmentVariableW(name, value, 1024);
  return length && length < 1024 ? std::wstring(value, length) : std::wstring();
}

class FeedServer {
 public:
  std::wstring url() const { return env_text(L"WEBMOAT_FEED_SERVER_URL"); }
  // The published folder, as a Wine path.
  std::wstring folder() const { return L"Z:" + env_text(L"WEBMOAT_FEED_SERVER_DIR"); }
  bool available() const { return !url().empty(); }
  // The version the server offers from now on.
  bool offer(const std::string& version) const { return write_file(folder() + L"\\latest", version + "\n"); }
  std::string feed_bytes(const std::string& version) const {
    return read_file(folder() + L"\\feeds\\" + std::wstring(version.begin(), version.end()) + L".db");
  }
  std::string patch_bytes(const std::string& from, const std::string& to) const {
    return read_file(folder() + L"\\patches\\" + std::wstring(from.begin(), from.end()) + L"-to-" +
                     std::wstring(to.begin(), to.end()) + L".update");
  }
};

inline std::string hex(const std::string& bytes) {
  std::string text;
  char digits[3];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

}  // namespace webmoat::test
