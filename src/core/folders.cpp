#include "core/folders.h"

#include <windows.h>
#include <shlobj.h>

#include <memory>
#include <utility>

#include "core/handle.h"
#include "core/text.h"

namespace webmoat {
namespace {

constexpr DWORD kPathBuffer = MAX_PATH;  // 260 characters, NUL included

struct KnownFolder {
  const wchar_t* name;
  int csidl;
};

// Asked only when the environment variable of the name is unset or empty. "APPDATA" then
// maps to the local, non-roaming folder; when the variable is set, as Windows always sets
// it, its roaming folder wins. Either way every process of one user finds the same
// folder, which is all the update lock's name needs.
constexpr KnownFolder kKnownFolders[] = {
    {L"APPDATA", CSIDL_LOCAL_APPDATA},         // 28
    {L"COMMONAPPDATA", CSIDL_COMMON_APPDATA},  // 35
    {L"ProgramFiles", CSIDL_PROGRAM_FILES},    // 38
};

// The value of a set, non-empty environment variable; empty otherwise.
std::wstring environment_value(const std::wstring& name) {
  wchar_t buffer[kPathBuffer];
  const DWORD length = GetEnvironmentVariableW(name.c_str(), buffer, kPathBuffer);
  if (length < kPathBuffer) return std::wstring(buffer, length);  // 0: unset or empty
  // Too small: `length` is the exact size needed, NUL included.
  std::unique_ptr<wchar_t[]> larger(new wchar_t[length]);
  const DWORD second = GetEnvironmentVariableW(name.c_str(), larger.get(), length);
  // A value that grew in between is not trusted half-read.
  if (second >= length) return std::wstring();
  return std::wstring(larger.get(), second);
}

std::wstring special_folder(int csidl) {
  wchar_t buffer[kPathBuffer] = {};
  if (!SHGetSpecialFolderPathW(nullptr, buffer, csidl, FALSE)) return std::wstring();
  return buffer;
}

std::wstring shell_folder(const std::wstring& name) {
  for (const KnownFolder& known : kKnownFolders) {
    if (CompareStringOrdinal(name.c_str(), -1, known.name, -1, TRUE) == CSTR_EQUAL) return special_folder(known.csidl);
  }
  return std::wstring();
}

// The final path of an existing file or folder, without the "\\?\" prefix; empty when
// it cannot be opened.
std::wstring final_path(const std::wstring& path) {
  UniqueFile opened(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!opened) return std::wstring();
  std::wstring buffer(kPathBuffer, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = GetFinalPathNameByHandleW(opened.get(), &buffer[0], static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return std::wstring();
    if (length < buffer.size()) {
      buffer.resize(length);
      if (buffer.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\" + buffer.substr(7);
      if (buffer.compare(0, 4, L"\\\\?\\") == 0) return buffer.substr(4);
      return buffer;
    }
    buffer.assign(length + 1, L'\0');
  }
  return std::wstring();
}

// The canonical spelling of `path`, which need not exist: the final path of its longest
// existing part, the rest as given, all in upper case.
std::wstring canonical_path(const std::wstring& path) {
  wchar_t full_buffer[kPathBuffer * 4];
  const DWORD full_length = GetFullPathNameW(path.c_str(), kPathBuffer * 4, full_buffer, nullptr);
  std::wstring full = full_length > 0 && full_length < kPathBuffer * 4 ? std::wstring(full_buffer, full_length) : path;
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  std::wstring rest;
  std::wstring existing = full;
  std::wstring resolved;
  for (;;) {
    resolved = final_path(existing);
    if (!resolved.empty()) break;
    const std::size_t cut = existing.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut == 0) {
      resolved = existing;  // nothing of it is there: the full path as given
      break;
    }
    rest = existing.substr(cut) + rest;
    existing.erase(cut);
  }
  std::wstring canonical = resolved + rest;
  if (!canonical.empty()) {
    // The invariant upper case, as ordinal comparisons without case fold names.
    LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, &canonical[0], static_cast<int>(canonical.size()), &canonical[0],
                 static_cast<int>(canonical.size()));
  }
  return canonical;
}

// The MD5 digest of the text's UTF-16LE bytes (no NUL); false when it cannot be computed.
bool md5_of(const std::wstring& text, BYTE (&digest)[16]) {
  if (text.size() > MAXDWORD / sizeof(wchar_t)) return false;
  UniqueCryptProvider provider;
  if (!CryptAcquireContextW(provider.put(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return false;
  UniqueCryptHash hash;  // destroyed before the provider it comes from
  if (!CryptCreateHash(provider.get(), CALG_MD5, 0, 0, hash.put())) return false;
  // wchar_t is UTF-16LE here, so the string's own bytes are the ones to hash.
  const DWORD byte_count = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (byte_count > 0 && !CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(text.data()), byte_count, 0)) {
    return false;
  }
  DWORD digest_size = sizeof digest;
  return CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &digest_size, 0) && digest_size == sizeof digest;
}

}  // namespace

bool resolve_folder(const std::wstring& name, std::wstring& path) {
  path.clear();
  if (name.empty()) return false;
  std::wstring found = environment_value(name);
  if (found.empty()) found = shell_folder(name);
  path = std::move(found);
  return !path.empty();
}

std::wstring local_app_data_folder() { return special_folder(CSIDL_LOCAL_APPDATA); }

std::wstring md5_hex16(const std::wstring& text) {
  BYTE digest[16];
  if (!md5_of(text, digest)) return std::wstring();
  // Every second digit of the usual hex text: the low four bits of each byte.
  const std::wstring full = lower_hex(digest, sizeof digest);
  std::wstring hex;
  for (std::size_t i = 1; i < full.size(); i += 2) hex += full[i];
  return hex;
}

std::wstring update_lock_name() {
  std::wstring app_data;
  resolve_folder(L"APPDATA", app_data);  // not found leaves it empty, which still names a lock
  return L"Local\\Webmoat" + md5_hex16(app_data);
}

std::wstring folder_lock_name(const std::wstring& prefix, const std::wstring& folder) {
  BYTE digest[16];
  if (folder.empty() || !md5_of(canonical_path(folder), digest)) return std::wstring();
  return prefix + L"Webmoat" + lower_hex(digest, sizeof digest);
}

}  // namespace webmoat
