// Feed folder, file names and version bookkeeping.
#include <windows.h>
#include <shlobj.h>

#include "core/log.h"
#include "feed/feed_updater.h"
#include "core/registry_handler.h"

namespace webmoat {
namespace {

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Qora Ravel";
constexpr wchar_t kDefaultProduct[] = L"Qora Lumen";

// The user's local (non-roaming) application-data folder; empty when the shell cannot tell.
std::wstring local_app_data() {
  wchar_t folder[MAX_PATH] = {};
  if (!SHGetSpecialFolderPathW(nullptr, folder, CSIDL_LOCAL_APPDATA, FALSE)) return std::wstring();
  return folder;
}

// "Product Name" of the installed product, read afresh each time; empty when missing.
std::wstring product_name() {
  RegistryHandler product(HKEY_LOCAL_MACHINE);
  product.open_path(kProductKey, false, true);  // a failure makes the read below fail
  std::wstring name;
  product.read_key(L"Product Name", name);
  return name;
}

// local app data + "\" + product + "\Webmoat", logging `default_message` when the
// default product folder is taken. Empty when the local folder is unknown.
std::wstring feed_folder(const wchar_t* default_message) {
  const std::wstring local = local_app_data();
  const std::wstring product = product_name();
  if (local.empty()) return std::wstring();
  std::wstring folder = local + L"\\";
  if (!product.empty()) {
    folder += product + L"\\Webmoat";
  } else {
    log_message(default_message);
    folder += std::wstring(kDefaultProduct) + L"\\Webmoat";
  }
  return folder;
}

Result create_folder(const std::wstring& path) {
  if (path.empty()) return WEBMOAT_ERROR_FILE;
  if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return WEBMOAT_OK;
  return WEBMOAT_ERROR_FILE;
}

}  // namespace

std::wstring sig_value_name(const std::wstring& version) { return version + L"_sig"; }

FeedUpdater::FeedUpdater(std::wstring registry_path, std::wstring update_url, bool server_interval)
    : registry_path_(std::move(registry_path)), update_url_(std::move(update_url)), server_interval_(server_interval) {
  log_key_value(L"---WEBMOAT---FeedUpdater::FeedUpdater registry_path", registry_path_);
  log_key_value(L"---WEBMOAT---FeedUpdater::FeedUpdater update_url", mask_url_credentials(update_url_));
}

void FeedUpdater::set_update_url(const std::wstring& url) {
  LockGuard guard(url_lock_);
  update_url_ = url;
}

std::wstring FeedUpdater::update_url() const {
  LockGuard guard(url_lock_);
  return update_url_;
}

std::wstring FeedUpdater::make_path(const std::wstring& version, bool with_file) const {
  std::wstring path = feed_folder(L"---WEBMOAT---FeedUpdater::make_path take diffault");
  if (!path.empty() && with_file) path += L"\\l_" + version + L".db";
  log_key_value(L"---WEBMOAT---Webmoat FeedUpdater::make_path", path);
  return path;
}

std::wstring FeedUpdater::make_path2(const std::wstring& from, const std::wstring& to) const {
  std::wstring path = feed_folder(L"---WEBMOAT---FeedUpdater::make_path take default");
  if (!path.empty()) path += L"\\l_" + from + L"-to-" + to + L".update";
  log_key_value(L"---WEBMOAT---Webmoat FeedUpdater::make_path2", path);
  return path;
}

Result FeedUpdater::make_feed_dir() const {
  const std::wstring local = local_app_data();
  std::wstring product = product_name();
  if (product.empty()) {
    log_message(L"---WEBMOAT---FeedUpdater::make_feed_dir() WEBMOAT_ERROR_REGISTRY");
    product = kDefaultProduct;
  }
  if (local.empty()) return WEBMOAT_ERROR_FILE;  // never a folder relative to the current one
  const std::wstring base = local + L"\\" + product;
  log_key_value(L"---WEBMOAT---FeedUpdater::make_feed_dir search_path", base);
  if (create_folder(base) != WEBMOAT_OK) return WEBMOAT_ERROR_FILE;
  const std::wstring folder = base + L"\\Webmoat";
  log_key_value(L"---WEBMOAT---FeedUpdater::make_feed_dir ss_path", folder);
  return create_folder(folder);
}

Result FeedUpdater::get_current_version(std::wstring& version) const {
  log_key_value(L"---WEBMOAT---FeedUpdater::get_current_version registry_path", registry_path_);
  RegistryHandler settings(HKEY_CURRENT_USER);
  if (settings.open_path(registry_path_, true, true) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  const Result result = settings.read_key(L"version", version);
  log_key_value(L"---WEBMOAT---FeedUpdater::get_current_version version", version);
  return result;
}

Result FeedUpdater::get_path(std::wstring& path) const {
  log_message(L"---WEBMOAT---FeedUpdater::get_path");
  std::wstring version;
  if (get_current_version(version) != WEBMOAT_OK) return WEBMOAT_ERROR_STREAM;
  std::wstring file = make_path(version, true);
  if (file.empty()) return WEBMOAT_ERROR_STREAM;  // no folder: not a reason to discard the version
  path = std::move(file);
  return WEBMOAT_OK;
}

Result FeedUpdater::get_sig(std::wstring& signature) const {
  RegistryHandler settings(HKEY_CURRENT_USER);
  if (settings.open_path(registry_path_, true, false) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  std::wstring version;
  if (settings.read_key(L"version", version) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  return settings.read_key(sig_value_name(version), signature);
}

Result FeedUpdater::discard_version(const std::wstring& version) const {
  const std::wstring path = make_path(version, true);
  const bool file_failed = path.empty() || !DeleteFileW(path.c_str());
  RegistryHandler settings(HKEY_CURRENT_USER);
  if (settings.open_path(registry_path_, true, false) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  if (settings.delete_value(sig_value_name(version)) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  return file_failed ? WEBMOAT_ERROR_FILE : WEBMOAT_OK;
}

}  // namespace webmoat
