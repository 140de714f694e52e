// A sandboxed product for tests that run the feed manager or the feed updater: a
// "Product Name" of its own, so that the settings key and the feed folder are fresh
// and are removed afterwards, and TEMP pointing at a scratch log folder.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <string>

#include "support/registry_fixture.h"
#include "support/temp_folder.h"

namespace webmoat::test {

class SandboxProduct {
 public:
  SandboxProduct() : SandboxProduct(std::wstring()) {}
  // A given product name, for a feed folder that a test prepared; empty: a fresh one.
  explicit SandboxProduct(const std::wstring& name) {
    static LONG counter = 0;
    name_ = !name.empty() ? name
                          : L"WebmoatTest" + std::to_wstring(GetCurrentProcessId()) + L"x" +
                                std::to_wstring(InterlockedIncrement(&counter));
    product_.set(name_);
    env_.set(L"TEMP", log_folder_.path());
    wchar_t local[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, local, CSIDL_LOCAL_APPDATA, FALSE);
    local_ = local;
  }
  ~SandboxProduct() {
    RegDeleteTreeW(HKEY_CURRENT_USER, (L"SOFTWARE\\" + name_).c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, (L"SOFTWARE\\" + name_).c_str());
    TempFolder::remove_tree(local_ + L"\\" + name_);
  }
  SandboxProduct(const SandboxProduct&) = delete;
  SandboxProduct& operator=(const SandboxProduct&) = delete;

  const std::wstring& name() const { return name_; }
  std::wstring settings_path() const { return L"SOFTWARE\\" + name_ + L"\\Webmoat\\Url"; }
  std::wstring feed_folder() const { return local_ + L"\\" + name_ + L"\\Webmoat"; }
  std::wstring log_path() const { return log_folder_.path() + L"\\toolbar_log.txt"; }
  std::string log() const { return read_file(log_path()); }
  void clear_log() const { DeleteFileW(log_path().c_str()); }
  std::size_t count_in_log(const std::string& text) const {
    const std::string all = log();
    std::size_t count = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }
  ScopedProductName& product() { return product_; }

  // The settings key, read and written directly.
  bool set_string(const std::wstring& name, const std::wstring& value) const {
    return RegSetKeyValueW(HKEY_CURRENT_USER, settings_path().c_str(), name.c_str(), REG_SZ, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  bool set_dword(const std::wstring& name, DWORD value) const {
    return RegSetKeyValueW(HKEY_CURRENT_USER, settings_path().c_str(), name.c_str(), REG_DWORD, &value,
                           sizeof value) == ERROR_SUCCESS;
  }
  bool has_value(const std::wstring& name) const {
    return RegGetValueW(HKEY_CURRENT_USER, settings_path().c_str(), name.c_str(), RRF_RT_ANY, nullptr, nullptr,
                        nullptr) == ERROR_SUCCESS;
  }
  std::wstring string_value(const std::wstring& name) const {
    wchar_t buffer[4096] = {};
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_CURRENT_USER, settings_path().c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, buffer,
                     &size) != ERROR_SUCCESS)
      return L"<missing>";
    return buffer;
  }
  DWORD dword_value(const std::wstring& name, DWORD missing = 0xFFFFFFFF) const {
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, settings_path().c_str(), name.c_str(), RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS)
      return missing;
    return value;
  }

 private:
  ScopedProductName product_;
  TempFolder log_folder_;
  ScopedEnv env_;
  std::wstring name_;
  std::wstring local_;
};

}  // namespace webmoat::test
