// Registry fixtures for tests: a scratch key under HKEY_CURRENT_USER that is removed
// with everything below it, and a scoped "Product Name" of the product key.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace webmoat::test {

class ScratchKey {
 public:
  ScratchKey() {
    static LONG counter = 0;
    path_ = L"Software\\WebmoatTest\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(InterlockedIncrement(&counter)) + L"\\Webmoat\\Url";
  }
  ~ScratchKey() {
    const std::wstring top = path_.substr(0, path_.find(L"\\Webmoat\\Url"));
    RegDeleteTreeW(HKEY_CURRENT_USER, top.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, top.c_str());
  }
  ScratchKey(const ScratchKey&) = delete;
  ScratchKey& operator=(const ScratchKey&) = delete;

  const std::wstring& path() const { return path_; }

  bool exists() const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  bool has_value(const std::wstring& name) const {
    return RegGetValueW(HKEY_CURRENT_USER, path_.c_str(), name.c_str(), RRF_RT_ANY, nullptr, nullptr, nullptr) ==
           ERROR_SUCCESS;
  }
  std::optional<std::wstring> string_value(const std::wstring& name) const {
    wchar_t buffer[4096];
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, path_.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS)
      return std::nullopt;
    return std::wstring(buffer);
  }
  std::optional<DWORD> dword_value(const std::wstring& name) const {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, path_.c_str(), name.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS)
      return std::nullopt;
    return value;
  }
  bool set_string(const std::wstring& name, const std::wstring& value) const {
    return RegSetKeyValueW(HKEY_CURRENT_USER, path_.c_str(), name.c_str(), REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  bool set_dword(const std::wstring& name, DWORD value) const {
    return RegSetKeyValueW(HKEY_CURRENT_USER, path_.c_str(), name.c_str(), REG_DWORD, &value, sizeof value) ==
           ERROR_SUCCESS;
  }
  void delete_value(const std::wstring& name) const {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, path_.c_str(), name.c_str());
  }

 private:
  std::wstring path_;
};

// Sets (or removes) "Product Name" under HKLM\SOFTWARE\Qora Ravel for one scope and
// restores what was there before.
class ScopedProductName {
 public:
  static constexpr const wchar_t* kKey = L"SOFTWARE\\Qora Ravel";

  ScopedProductName() {
    wchar_t buffer[1024];
    DWORD size = sizeof buffer;
    key_existed_ = key_exists();
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, L"Product Name", RRF_RT_REG_SZ, nullptr, buffer, &size) ==
        ERROR_SUCCESS)
      saved_ = std::wstring(buffer);
  }
  ~ScopedProductName() {
    if (saved_) {
      set(*saved_);
    } else {
      remove();
    }
    if (!key_existed_) RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
  }
  ScopedProductName(const ScopedProductName&) = delete;
  ScopedProductName& operator=(const ScopedProductName&) = delete;

  void set(const std::wstring& name) const {
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"Product Name", REG_SZ, name.c_str(),
                    static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
  }
  void remove() const { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"Product Name"); }

 private:
  static bool key_exists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  std::optional<std::wstring> saved_;
  bool key_existed_ = false;
};

}  // namespace webmoat::test
