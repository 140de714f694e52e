// Feed files and installed versions for the reliability tests, made in-process with the
// library's own filters and the build's key: the envelopes are those the updater reads.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "classify/url_database.h"
#include "feed/feed_read_chain.h"
#include "filters/byte_stream.h"
#include "filters/compress.h"
#include "filters/crypto_filter.h"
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

inline std::string whole_output(StreamFilter& last) {
  if (last.run() != WEBMOAT_OK || !last.output().join()) return std::string();
  return std::string(last.output().view());
}

// One bzip2 stream of `data`, as the Compress stage writes it.
inline std::string bzip2_of(const std::string& data) {
  ViewSource source(data);
  Compress compress(nullptr, &source);
  return whole_output(compress);
}

// database text -> Compress -> Encrypt: a feed file.
inline std::string feed_file_bytes(const std::string& text) {
  ViewSource source(text);
  Compress compress(nullptr, &source);
  Encrypt encrypt(&compress, nullptr);
  return whole_output(encrypt);
}

// bytes -> Encrypt: a patch file, or a feed file from a bzip2 stream made elsewhere.
inline std::string encrypted(const std::string& bytes) {
  ViewSource source(bytes);
  Encrypt encrypt(nullptr, &source);
  return whole_output(encrypt);
}

inline std::string decrypted(const std::string& bytes) {
  ViewSource source(bytes);
  Decrypt decrypt(nullptr, &source);
  return whole_output(decrypt);
}

// The database text of a feed file on disk; empty when it does not read back.
inline std::string feed_text_of(const std::wstring& path) {
  FeedReadChain chain;
  if (chain.open(path, std::string()) != WEBMOAT_OK) return std::string();
  std::string text;
  for (const std::string& piece : chain.text()) text += piece;
  return text;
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
