// Feed files and installed versions for the reliability tests, made in-process with the
// library's own filters and the build's key: the envelopes are those the updater reads.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "classify/url_database.h"
#include "support/feed_file_builder.h"
#include "support/feed_fixture.h"
#include "support/feed_text.h"
#include "support/patch_integer.h"

namespace webmoat::test {

// Pseudo-random bytes without a tab or line break, so no line of them is acceptable.
inline std::string garbage_bytes(std::size_t count, std::uint32_t seed = 7) {
  std::string bytes(count, '\0');
  std::uint32_t state = seed;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
    if (byte == '\t' || byte == '\n') byte = ' ';
  }
  return bytes;
}

// Verdicts of `keys` in a database text, as "2,4,1": 1 for a key it does not hold.
inline std::string verdicts_in(const std::string& text, const std::vector<std::wstring>& keys) {
  UrlDatabase database;
  if (database.load_from_text(text) != WEBMOAT_OK) return "unloadable";
  std::string answer;
  for (const std::wstring& key : keys) {
    std::int32_t verdict = 1;
    database.find_verdict(key, verdict);
    answer += (answer.empty() ? "" : ",") + std::to_string(verdict);
  }
  return answer;
}

// Makes `version` the installed one of the sandbox: its file, signature value and
// "version", as a successful update leaves them.
inline bool install_version(const SandboxProduct& sandbox, const std::wstring& version, const std::string& file) {
  const std::wstring folder = sandbox.feed_folder();
  CreateDirectoryW(folder.substr(0, folder.find_last_of(L'\\')).c_str(), nullptr);
  CreateDirectoryW(folder.c_str(), nullptr);
  return write_file(folder + L"\\l_" + version + L".db", file) && sandbox.set_string(version + L"_sig", L"") &&
         sandbox.set_string(L"version", version);
}

// Removes the settings key and the feed folder of the sandbox (not its product name).
inline void forget_feeds(const SandboxProduct& sandbox) {
  sandbox.settings().delete_tree();
  TempFolder::remove_tree(sandbox.feed_folder());
}

}  // namespace webmoat::test
