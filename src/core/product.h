// The product this library is part of names the folders of its settings and feeds:
// "Product Name" under HKLM\SOFTWARE\Qora Ravel, or kDefaultProductName when that is
// missing or empty. The names and paths are composed here only, for the library and for
// the tools that look where it keeps its settings; each reads the value its own way
// (the library through RegistryHandler, which logs).
#pragma once

#include <string>

namespace webmoat {

inline constexpr wchar_t kProductKey[] = L"SOFTWARE\\Qora Ravel";  // below HKEY_LOCAL_MACHINE
inline constexpr wchar_t kProductNameValue[] = L"Product Name";
inline constexpr wchar_t kDefaultProductName[] = L"Qora Lumen";

// The product's name from the text read from kProductNameValue (empty when there was none).
inline std::wstring product_or_default(const std::wstring& installed) {
  return installed.empty() ? std::wstring(kDefaultProductName) : installed;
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
