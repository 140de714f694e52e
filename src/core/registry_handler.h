// The one way into the registry. A handler holds a predefined root and at most one
// open key; each operation of the system makes its own handler, uses it and lets it go,
// so nothing is cached. Every operation answers 0 or 7 (WEBMOAT_ERROR_REGISTRY); the
// Windows error is only logged. Owned by one thread, the operation that made it.
// No view flag is ever given: the library sees the registry view of its own bitness.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/result.h"

namespace webmoat {

// The product this library is part of names the folders of its settings and feeds. It
// is "Product Name" under HKLM\SOFTWARE\Qora Ravel, read afresh on each call (empty
// when the key or the value is missing), and kDefaultProductName when that is empty.
std::wstring installed_product_name();
inline constexpr wchar_t kDefaultProductName[] = L"Qora Lumen";

class RegistryHandler {
 public:
  explicit RegistryHandler(HKEY root) : root_(root) {}

  // Opens `path` below the root (KEY_READ or KEY_ALL_ACCESS); when it cannot be opened
  // and `create` is set, creates it with its missing parents. Closes any key held before.
  Result open_path(const std::wstring& path, bool create, bool read_only);
  // Value operations answer 7 without touching the registry when no key is open, and
  // change their out argument only on success.
  Result read_key(const std::wstring& name, std::wstring& text) const;
  Result write_key(const std::wstring& key, const std::wstring& val) const;
  Result read_dword(const std::wstring& name, std::uint32_t& value) const;
  Result write_dword(const std::wstring& name, std::uint32_t value) const;
  Result write_time(const std::wstring& name, const SYSTEMTIME& time) const;
  Result delete_value(const std::wstring& name) const;
  // The names of the open key's values: 0, or 7.
  Result value_names(std::vector<std::wstring>& names) const;
  // Signals `event` once when a value of the open key is set or deleted (arm it again
  // for the next change): 0, or 7. Lasts while the key stays open.
  Result notify_value_change(HANDLE event) const;
  void close() { key_.reset(); }

  bool is_open() const { return static_cast<bool>(key_); }

 private:
  HKEY root_;
  UniqueHkey key_;
};

}  // namespace webmoat
