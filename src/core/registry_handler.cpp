#include "core/registry_handler.h"

#include <vector>

#include "core/log.h"

namespace webmoat {
namespace {

constexpr DWORD kFirstQueryBytes = 512;  // 255 characters and the NUL

Result registry_result(LSTATUS status) { return status == ERROR_SUCCESS ? WEBMOAT_OK : WEBMOAT_ERROR_REGISTRY; }

// The text stored in `bytes`, up to its first NUL; the stored type is not examined.
std::wstring text_of(const std::vector<BYTE>& bytes, DWORD size) {
  const auto* chars = reinterpret_cast<const wchar_t*>(bytes.data());
  std::size_t length = 0;
  while (length < size / sizeof(wchar_t) && chars[length] != L'\0') ++length;
  return std::wstring(chars, length);
}

}  // namespace

Result RegistryHandler::open(const std::wstring& path, Access access) { return open_or_create(path, access, false); }

Result RegistryHandler::create(const std::wstring& path, Access access) { return open_or_create(path, access, true); }

// Both log as "open_path": the log's own name for opening a key, which log readers match.
Result RegistryHandler::open_or_create(const std::wstring& path, Access wanted, bool create) {
  log_key_value(L"---WEBMOAT---RegistryHandler::open_path", path);
  key_.reset();
  const REGSAM access = (wanted == Access::read ? KEY_READ : KEY_ALL_ACCESS) | view_;
  LSTATUS status = RegOpenKeyExW(root_, path.c_str(), 0, access, key_.put());
  log_key_int(L"---WEBMOAT---RegistryHandler::open_path RegOpenKeyEx", status);
  if (status == ERROR_SUCCESS) return WEBMOAT_OK;
  key_.reset();
  if (!create) return WEBMOAT_ERROR_REGISTRY;

  status = RegCreateKeyExW(root_, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key_.put(),
                           nullptr);
  log_key_int(L"---WEBMOAT---RegistryHandler::open_path RegCreateKeyEx", status);
  if (status != ERROR_SUCCESS) key_.reset();
  return registry_result(status);
}

Result RegistryHandler::read_text(const std::wstring& name, std::wstring& text) const {
  if (!key_) return WEBMOAT_ERROR_REGISTRY;
  std::vector<BYTE> buffer(kFirstQueryBytes + sizeof(wchar_t), 0);
  DWORD size = kFirstQueryBytes;
  LSTATUS status = RegQueryValueExW(key_.get(), name.c_str(), nullptr, nullptr, buffer.data(), &size);
  if (status != ERROR_SUCCESS) {
    // Larger than the first buffer, or missing: ask again with the size it reported,
    // into a buffer with room for a NUL behind it.
    buffer.assign(static_cast<std::size_t>(size) + 2 * sizeof(wchar_t), 0);
    status = RegQueryValueExW(key_.get(), name.c_str(), nullptr, nullptr, buffer.data(), &size);
    if (status != ERROR_SUCCESS) return WEBMOAT_ERROR_REGISTRY;
  }
  text = text_of(buffer, size);
  return WEBMOAT_OK;
}

// Logged as "write_key", the log's own name for it, which log readers match.
Result RegistryHandler::write_text(const std::wstring& name, const std::wstring& text) const {
  return write_text(name, text, text);
}

Result RegistryHandler::write_text(const std::wstring& name, const std::wstring& text,
                                   const std::wstring& shown) const {
  log_key_value(L"---WEBMOAT---RegistryHandler::write_key key", name);
  log_key_value(L"---WEBMOAT---RegistryHandler::write_key val", shown);
  if (!key_) return WEBMOAT_ERROR_REGISTRY;
  const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  const LSTATUS status =
      RegSetValueExW(key_.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes);
  log_key_int(L"---WEBMOAT---RegistryHandler::write_key RegSetValueEx", status);
  return registry_result(status);
}

Result RegistryHandler::read_dword(const std::wstring& name, std::uint32_t& value) const {
  if (!key_) return WEBMOAT_ERROR_REGISTRY;
  DWORD data = 0;
  DWORD size = sizeof data;
  const LSTATUS status =
      RegQueryValueExW(key_.get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size);
  if (status != ERROR_SUCCESS) return WEBMOAT_ERROR_REGISTRY;
  value = data;
  return WEBMOAT_OK;
}

Result RegistryHandler::write_dword(const std::wstring& name, std::uint32_t value) const {
  if (!key_) return WEBMOAT_ERROR_REGISTRY;
  const DWORD data = value;
  return registry_result(
      RegSetValueExW(key_.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data));
}

Result RegistryHandler::write_time(const std::wstring& name, const SYSTEMTIME& time) const {
  if (!key_) return WEBMOAT_ERROR_REGISTRY;
  static_assert(sizeof(SYSTEMTIME) == 16, "stored as exactly 16 bytes");
  return registry_result(
      RegSetValueExW(key_.get(), name.c_str(), 0, REG_BINARY, reinterpret_cast<const BYTE*>(&time), sizeof time));
}

Result RegistryHandler::read_time(const std::wstring& name, SYSTEMTIME& time) const {
  if (!key_) return WEBMOAT_ERROR_REGISTRY;
  SYSTEMTIME stored{};
  DWORD type = 0;
  DWORD bytes = sizeof stored;
  if (RegQueryValueExW(key_.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&stored), &bytes) !=
          ERROR_SUCCESS ||
      type != REG_BINARY || bytes != sizeof stored) {
    return WEBMOAT_ERROR_REGISTRY;
  }
  time = stored;
  return WEBMOAT_OK;
}

Result RegistryHandler::delete_value(const std::wstring& name) const {
  if (!key_) return WEBMOAT_ERROR_REGISTRY;
  return registry_result(RegDeleteValueW(key_.get(), name.c_str()));
}

Result RegistryHandler::value_names(std::vector<std::wstring>& names) const {
  if (!key_) return WEBMOAT_ERROR_REGISTRY;
  DWORD longest = 0;  // characters, without the NUL
  if (RegQueryInfoKeyW(key_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest, nullptr,
                       nullptr, nullptr) != ERROR_SUCCESS) {
    return WEBMOAT_ERROR_REGISTRY;
  }
  std::vector<std::wstring> found;
  std::vector<wchar_t> name(static_cast<std::size_t>(longest) + 1);
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(name.size());
    const LSTATUS status = RegEnumValueW(key_.get(), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return WEBMOAT_ERROR_REGISTRY;  // a value added meanwhile, longer than any before
    found.emplace_back(name.data(), length);
  }
  names = std::move(found);
  return WEBMOAT_OK;
}

Result RegistryHandler::notify_value_change(HANDLE event) const {
  if (!key_) return WEBMOAT_ERROR_REGISTRY;
  return registry_result(RegNotifyChangeKeyValue(key_.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE));
}

}  // namespace webmoat
