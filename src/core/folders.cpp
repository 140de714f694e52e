#include "core/folders.h"

#include <windows.h>
#include <shlobj.h>

#include <memory>
#include <utility>

#include "core/handle.h"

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
  constexpr DWORD kDigestSize = 16;
  if (text.size() > MAXDWORD / sizeof(wchar_t)) return std::wstring();

  UniqueCryptProvider provider;
  if (!CryptAcquireContextW(provider.put(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    return std::wstring();
  }
  UniqueCryptHash hash;  // destroyed before the provider it comes from
  if (!CryptCreateHash(provider.get(), CALG_MD5, 0, 0, hash.put())) return std::wstring();
  // wchar_t is UTF-16LE here, so the string's own bytes are the ones to hash.
  const DWORD byte_count = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (byte_count > 0 &&
      !CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(text.data()), byte_count, 0)) {
    return std::wstring();
  }
  BYTE digest[kDigestSize];
  DWORD digest_size = kDigestSize;
  if (!CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &digest_size, 0) ||
      digest_size != kDigestSize) {
    return std::wstring();
  }

  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring hex;
  for (BYTE byte : digest) hex += kDigits[byte & 0x0F];
  return hex;
}

std::wstring update_lock_name() {
  std::wstring app_data;
  resolve_folder(L"APPDATA", app_data);  // not found leaves it empty, which still names a lock
  return L"Local\\Webmoat" + md5_hex16(app_data);
}

}  // namespace webmoat
