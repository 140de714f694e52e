// The product this library is part of names the folders of its settings and feeds:
// "Product Name" under HKLM\SOFTWARE\Qora Ravel, or kDefaultProductName when that is
// missing, empty or not one plain folder name. The names and paths are composed here
// only, for the library and for the tools that look where it keeps its settings; each
// reads the value its own way (the library through RegistryHandler, which logs).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace webmoat {

inline constexpr wchar_t kProductKey[] = L"SOFTWARE\\Qora Ravel";  // below HKEY_LOCAL_MACHINE
inline constexpr wchar_t kProductNameValue[] = L"Product Name";
inline constexpr wchar_t kDefaultProductName[] = L"Qora Lumen";

// Whether `name` can only ever name one folder inside another: not empty, no path or
// stream separator and no character a file name may not hold (so neither "a\b" nor
// "x\..\..\users\Public" leaves the local application-data folder), no trailing dot or
// blank (which Windows strips, so "." and ".." are out as well), and not a device name
// ("CON", "com1", "NUL.txt", ...), which would open a device instead of a folder.
inline bool is_plain_folder_name(std::wstring_view name) {
  if (name.empty() || name.back() == L'.' || name.back() == L' ') return false;
  for (const wchar_t c : name) {
    if (c < 0x20 || c == 0x7F || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos) return false;
  }
  // A device name is matched on the text before the first dot, without trailing blanks.
  std::wstring_view stem = name.substr(0, name.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.remove_suffix(1);
  std::wstring upper;
  for (const wchar_t c : stem) upper += (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (upper == device) return false;
  }
  const bool numbered = upper.size() == 4 && (upper.compare(0, 3, L"COM") == 0 || upper.compare(0, 3, L"LPT") == 0);
  return !numbered || std::wstring_view(L"0123456789\u00b9\u00b2\u00b3").find(upper[3]) == std::wstring_view::npos;
}

// The product's name from the text read from kProductNameValue (empty when there was
// none): that text when it is one plain folder name, else the default.
inline std::wstring product_or_default(const std::wstring& installed) {
  return is_plain_folder_name(installed) ? installed : std::wstring(kDefaultProductName);
}

// The settings key below HKEY_CURRENT_USER: SOFTWARE\<product>\Webmoat\Url.
inline std::wstring settings_path_of(const std::wstring& product) {
  return L"SOFTWARE\\" + product + L"\\Webmoat\\Url";
}

// The product's folder in the local application-data folder `local`, and the feed
// folder inside it: <local>\<product> and <local>\<product>\Webmoat.
inline std::wstring product_folder_of(const std::wstring& local, const std::wstring& product) {
  return local + L"\\" + product;
}
inline std::wstring feed_folder_of(const std::wstring& local, const std::wstring& product) {
  return product_folder_of(local, product) + L"\\Webmoat";
}

}  // namespace webmoat
