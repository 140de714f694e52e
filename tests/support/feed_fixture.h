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
    RegistryValues(HKEY_CURRENT_USER, L"SOFTWARE\\" + name_).delete_tree();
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

  // The settings key, read and written directly; a missing value reads as "<missing>"
  // or `missing`.
  RegistryValues settings() const { return RegistryValues(HKEY_CURRENT_USER, settings_path()); }
  bool set_string(const std::wstring& name, const std::wstring& value) const {
    return settings().set_string(name, value);
  }
  bool set_dword(const std::wstring& name, DWORD value) const { return settings().set_dword(name, value); }
  bool has_value(const std::wstring& name) const { return settings().has_value(name); }
  void delete_value(const std::wstring& name) const { settings().delete_value(name); }
  std::wstring string_value(const std::wstring& name) const {
    return settings().string_value(name).value_or(L"<missing>");
  }
  DWORD dword_value(const std::wstring& name, DWORD missing = 0xFFFFFFFF) const {
    return settings().dword_value(name).value_or(missing);
  }

 private:
  ScopedProductName product_;
  TempFolder log_folder_;
  ScopedEnv env_;
  std::wstring name_;
  std::wstring local_;
};

}  // namespace webmoat::test
