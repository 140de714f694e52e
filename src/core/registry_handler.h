// The one way into the registry. A handler holds a predefined root and at most one
// open key; each operation of the system makes its own handler, uses it and lets it go,
// so nothing is cached. Every operation answers 0 or 7 (WEBMOAT_ERROR_REGISTRY); the
// Windows error is only logged. Owned by one thread, the operation that made it.
// A handler works in the registry view of the library's own bitness unless it is made
// with a view flag (KEY_WOW64_32KEY, KEY_WOW64_64KEY), which joins every access it asks.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/handle.h"
#include "core/result.h"

namespace webmoat {

class RegistryHandler {
 public:
  // What the open key is for: reading (KEY_READ) or reading and writing (KEY_ALL_ACCESS).
  enum class Access { read, write };

  explicit RegistryHandler(HKEY root, REGSAM view = 0) : root_(root), view_(view) {}

  // Opens the existing key `path` below the root. Closes any key held before.
  Result open(const std::wstring& path, Access access);
  // The same, and when the key cannot be opened, creates it with its missing parents.
  Result create(const std::wstring& path, Access access);
  // Value operations answer 7 without touching the registry when no key is open, and
  // change their out argument only on success. A text is stored as REG_SZ; reading one
  // does not examine the stored type.
  Result read_text(const std::wstring& name, std::wstring& text) const;
  Result write_text(const std::wstring& name, const std::wstring& text) const;
  // The same, with the log showing `shown` in place of the text (a text that carries a
  // secret, masked by the caller, who knows what the value holds).
  Result write_text(const std::wstring& name, const std::wstring& text, const std::wstring& shown) const;
  Result read_dword(const std::wstring& name, std::uint32_t& value) const;
  Result write_dword(const std::wstring& name, std::uint32_t value) const;
  Result write_time(const std::wstring& name, const SYSTEMTIME& time) const;
  // A time that write_time stored: 0, or 7 when the value is missing or not 16 bytes.
  Result read_time(const std::wstring& name, SYSTEMTIME& time) const;
  Result delete_value(const std::wstring& name) const;
  // The names of the open key's values: 0, or 7.
  Result value_names(std::vector<std::wstring>& names) const;
  // Signals `event` once when a value of the open key is set or deleted (arm it again
  // for the next change): 0, or 7. Lasts while the key stays open.
  Result notify_value_change(HANDLE event) const;
  void close() noexcept { key_.reset(); }

  bool is_open() const { return static_cast<bool>(key_); }

 private:
  Result open_or_create(const std::wstring& path, Access access, bool create);

  HKEY root_;
  REGSAM view_;
  UniqueHkey key_;
};

}  // namespace webmoat
