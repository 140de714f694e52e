// Registry fixtures for tests: direct access to one key's values, a scratch key under
// HKEY_CURRENT_USER that is removed with everything below it, the maker's component
// registration, and a scoped "Product Name" of the product key.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <utility>

namespace webmoat::test {

// The values of one key, read and written directly with the registry API rather than
// through the code under test; `view` (KEY_WOW64_32KEY, KEY_WOW64_64KEY) picks a
// registry view other than the program's own.
class RegistryValues {
 public:
  RegistryValues(HKEY root, std::wstring path, REGSAM view = 0) : root_(root), path_(std::move(path)), view_(view) {}

  const std::wstring& path() const { return path_; }

  bool exists() const { return Key(*this, KEY_READ).get() != nullptr; }
  bool has_value(const std::wstring& name) const {
    Key key(*this, KEY_READ);
    return key.get() && RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  }
  std::optional<std::wstring> string_value(const std::wstring& name) const {
    wchar_t buffer[4096];
    DWORD size = sizeof buffer;
    Key key(*this, KEY_READ);
    if (!key.get() ||
        RegGetValueW(key.get(), nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
      return std::nullopt;
    return std::wstring(buffer);
  }
  std::optional<DWORD> dword_value(const std::wstring& name) const {
    DWORD value = 0, size = sizeof value;
    Key key(*this, KEY_READ);
    if (!key.get() ||
        RegGetValueW(key.get(), nullptr, name.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
      return std::nullopt;
    return value;
  }
  bool set_string(const std::wstring& name, const std::wstring& value) const {
    Key key(*this, KEY_ALL_ACCESS, true);
    return key.get() && RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  bool set_dword(const std::wstring& name, DWORD value) const {
    Key key(*this, KEY_ALL_ACCESS, true);
    return key.get() && RegSetValueExW(key.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                       sizeof value) == ERROR_SUCCESS;
  }
  void delete_value(const std::wstring& name) const {
    Key key(*this, KEY_ALL_ACCESS);
    if (key.get()) RegDeleteValueW(key.get(), name.c_str());
  }
  // The key, its values and everything below it.
  void delete_tree() const {
    {
      Key key(*this, KEY_ALL_ACCESS);
      if (key.get()) RegDeleteTreeW(key.get(), nullptr);
    }
    RegDeleteKeyExW(root_, path_.c_str(), view_, 0);
  }

 private:
  // The key opened (or created) in the values' view; null when that fails.
  class Key {
   public:
    Key(const RegistryValues& values, REGSAM access, bool create = false) {
      access |= values.view_;
      if (RegOpenKeyExW(values.root_, values.path_.c_str(), 0, access, &key_) == ERROR_SUCCESS) return;
      key_ = nullptr;
      if (create && RegCreateKeyExW(values.root_, values.path_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                                    nullptr, &key_, nullptr) != ERROR_SUCCESS)
        key_ = nullptr;
    }
    ~Key() {
      if (key_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key_; }

   private:
    HKEY key_ = nullptr;
  };

  HKEY root_;
  std::wstring path_;
  REGSAM view_;
};

// A scratch key under HKEY_CURRENT_USER, removed with everything below it.
class ScratchKey : public RegistryValues {
 public:
  ScratchKey() : RegistryValues(HKEY_CURRENT_USER, unique_path()) {}
  ~ScratchKey() { RegistryValues(HKEY_CURRENT_USER, path().substr(0, path().find(L"\\Webmoat\\Url"))).delete_tree(); }
  ScratchKey(const ScratchKey&) = delete;
  ScratchKey& operator=(const ScratchKey&) = delete;

 private:
  static std::wstring unique_path() {
    static LONG counter = 0;
    return L"Software\\WebmoatTest\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(InterlockedIncrement(&counter)) + L"\\Webmoat\\Url";
  }
};

// The registration of the maker's API component under HKLM: absent from construction
// on (unless register_at() puts it there) and removed again on destruction.
class ScopedComponentRegistration {
 public:
  static constexpr const wchar_t* kClsidKey = L"Software\\Classes\\CLSID\\{5A1F0C3E-2B9D-4c7a-9E21-3D4B6F8A0C17}";

  ScopedComponentRegistration() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClsidKey); }
  ~ScopedComponentRegistration() { clear(); }
  ScopedComponentRegistration(const ScopedComponentRegistration&) = delete;
  ScopedComponentRegistration& operator=(const ScopedComponentRegistration&) = delete;

  // The component's 32-bit DLL at `path`.
  bool register_at(const std::wstring& path) const {
    return RegistryValues(HKEY_LOCAL_MACHINE, std::wstring(kClsidKey) + L"\\Path").set_string(L"x86", path);
  }
  void clear() const { RegistryValues(HKEY_LOCAL_MACHINE, kClsidKey).delete_tree(); }
};

// Sets (or removes) "Product Name" under HKLM\SOFTWARE\Qora Ravel for one scope and
// restores what was there before. The product key lives in the 32-bit view, where the
// library reads it in both builds (for a 32-bit test program the view is its own).
class ScopedProductName {
 public:
  static constexpr const wchar_t* kKey = L"SOFTWARE\\Qora Ravel";

  ScopedProductName() : key_existed_(key_.exists()), saved_(key_.string_value(L"Product Name")) {}
  ~ScopedProductName() {
    if (saved_) {
      set(*saved_);
    } else {
      remove();
    }
    if (!key_existed_) RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kKey, KEY_WOW64_32KEY, 0);
  }
  ScopedProductName(const ScopedProductName&) = delete;
  ScopedProductName& operator=(const ScopedProductName&) = delete;

  void set(const std::wstring& name) const { key_.set_string(L"Product Name", name); }
  void remove() const { key_.delete_value(L"Product Name"); }

 private:
  RegistryValues key_{HKEY_LOCAL_MACHINE, kKey, KEY_WOW64_32KEY};
  bool key_existed_ = false;
  std::optional<std::wstring> saved_;
};

}  // namespace webmoat::test
