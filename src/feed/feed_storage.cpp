// The feed folder, its file names, and the bookkeeping of installed and obsolete
// versions in the settings key.
#include <algorithm>
#include <string_view>
#include <vector>

#include "core/files.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/registry_handler.h"
#include "feed/feed_updater.h"

namespace webmoat {
namespace {

constexpr std::wstring_view kSigSuffix = L"_sig";

// local app data + "\" + product + "\Webmoat", logging `default_message` when the
// default product folder is taken. Empty when the local folder is unknown.
std::wstring feed_folder(const wchar_t* default_message) {
  const std::wstring local = local_app_data_folder();
  const std::wstring product = installed_product_name();
  if (local.empty()) return std::wstring();
  std::wstring folder = local + L"\\";
  if (!product.empty()) {
    folder += product + L"\\Webmoat";
  } else {
    log_message(default_message);
    folder += std::wstring(kDefaultProductName) + L"\\Webmoat";
  }
  return folder;
}

// Reads the version text `name` ("version" or "obsolete") into `version`: 0, or 7 when it
// is missing or unsafe. An unsafe text names no version at all, so nothing outside the
// feed folder is ever read or deleted on its account.
Result read_version(const RegistryHandler& settings, const wchar_t* name, std::wstring& version) {
  std::wstring text;
  if (settings.read_key(name, text) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  if (!is_safe_version_text(text)) {
    log_key_value(L"---WEBMOAT---FeedUpdater refusing stored version text", text);
    return WEBMOAT_ERROR_REGISTRY;
  }
  version = std::move(text);
  return WEBMOAT_OK;
}

}  // namespace

bool is_safe_version_text(const std::wstring& version) {
  for (const wchar_t c : version) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos) return false;
  }
  return true;
}

std::wstring sig_value_name(const std::wstring& version) { return version + std::wstring(kSigSuffix); }

bool same_version(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

std::wstring FeedUpdater::make_path(const std::wstring& version, bool with_file) const {
  // "diffault" here and "default" in make_path2 are the log's own texts, which log
  // readers match: neither is a typo to correct.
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
  const std::wstring local = local_app_data_folder();
  std::wstring product = installed_product_name();
  if (product.empty()) {
    log_message(L"---WEBMOAT---FeedUpdater::make_feed_dir() WEBMOAT_ERROR_REGISTRY");
    product = kDefaultProductName;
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
  const Result result = read_version(settings, L"version", version);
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
  if (read_version(settings, L"version", version) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  return settings.read_key(sig_value_name(version), signature);
}

Result FeedUpdater::discard_version(const std::wstring& version) const {
  const std::wstring path = make_path(version, true);
  const bool file_failed = delete_file(path) != WEBMOAT_OK;
  RegistryHandler settings(HKEY_CURRENT_USER);
  if (settings.open_path(registry_path_, true, false) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  if (settings.delete_value(sig_value_name(version)) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  return file_failed ? WEBMOAT_ERROR_FILE : WEBMOAT_OK;
}

Result FeedUpdater::trash_current_version() const {
  log_message(L"---WEBMOAT---FeedUpdater::trash_current_version() - installed DB is corrupt, discarding");
  std::wstring version;
  if (const Result result = get_current_version(version); result != WEBMOAT_OK) return result;
  discard_version(version);
  RegistryHandler settings(HKEY_CURRENT_USER);
  if (settings.open_path(registry_path_, false, false) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  return settings.delete_value(L"version");
}

Result FeedUpdater::delete_obsolete_feed(const std::wstring& previous) const {
  RegistryHandler settings(HKEY_CURRENT_USER);
  if (settings.open_path(registry_path_, true, false) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  // An old version offered again is installed now: its file and value must stay.
  std::wstring installed;
  const bool known = read_version(settings, L"version", installed) == WEBMOAT_OK;
  const auto stays = [&](const std::wstring& version) {
    return (known && same_version(installed, version)) || same_version(previous, version);
  };
  Result result = WEBMOAT_OK;
  std::wstring obsolete;
  const bool marked = read_version(settings, L"obsolete", obsolete) == WEBMOAT_OK;
  if (marked && !stays(obsolete)) {
    log_key_value(L"FeedUpdater::delete_obsolete_feed() deleting obsolete version: ", obsolete);
    result = delete_stored_version(settings, obsolete);
  }
  // Versions that an earlier clean-up could not delete still have their signature value.
  std::vector<std::wstring> names;
  settings.value_names(names);
  for (const std::wstring& name : names) {
    const std::size_t length = name.size() - std::min(name.size(), kSigSuffix.size());
    if (length == 0 || std::wstring_view(name).substr(length) != kSigSuffix) continue;
    const std::wstring version = name.substr(0, length);
    if (!is_safe_version_text(version) || stays(version) || (marked && same_version(version, obsolete))) continue;
    log_key_value(L"FeedUpdater::delete_obsolete_feed() deleting obsolete version: ", version);
    const Result swept = delete_stored_version(settings, version);
    if (result == WEBMOAT_OK) result = swept;
  }
  return result;
}

Result FeedUpdater::delete_stored_version(const RegistryHandler& settings, const std::wstring& version) const {
  FileFailure failure = FileFailure::kNone;
  if (delete_file(make_path(version, true), &failure) != WEBMOAT_OK && failure != FileFailure::kMissing) {
    return WEBMOAT_ERROR_FILE;  // held by another process, say: the value names it to the next clean-up
  }
  return settings.delete_value(sig_value_name(version));
}

}  // namespace webmoat
