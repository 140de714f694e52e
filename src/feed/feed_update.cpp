// Loading the installed feed, and the whole update procedure.
#include <windows.h>

#include "classify/database_text.h"
#include "classify/url_database.h"
#include "core/log.h"
#include "core/text.h"
#include "feed/feed_read_chain.h"
#include "feed/feed_updater.h"
#include "core/registry_handler.h"

namespace webmoat {
namespace {

constexpr DWORD kBackgroundWaitMs = 10000;

// Waits for a file to be created, deleted or renamed in `folder`, for at most 10 s;
// the full time when the folder cannot be watched.
void wait_for_folder_change(const std::wstring& folder) {
  HANDLE change = folder.empty() ? INVALID_HANDLE_VALUE
                                 : FindFirstChangeNotificationW(folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  if (change == INVALID_HANDLE_VALUE) {
    Sleep(kBackgroundWaitMs);
    return;
  }
  WaitForSingleObject(change, kBackgroundWaitMs);
  FindCloseChangeNotification(change);
}

// Whether a text in pieces holds one acceptable line. A real feed shows one in its first
// piece; only a text without any joins its pieces, for the lines that cross them.
bool holds_acceptable_entry(const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    if (has_acceptable_entry(piece)) return true;
  }
  if (pieces.size() < 2) return false;
  std::string whole;
  for (const std::string& piece : pieces) whole += piece;
  return has_acceptable_entry(whole);
}

}  // namespace

Result FeedUpdater::load(UrlDatabase& database) {
  try {
    std::wstring path;
    const Result found = get_path(path);
    log_key_value(L"---WEBMOAT---FeedUpdater::load path", path);
    if (found != WEBMOAT_OK) return found;
    std::wstring signature;
    const Result signed_ = get_sig(signature);
    log_key_value(L"---WEBMOAT---FeedUpdater::load sig", signature);
    if (signed_ != WEBMOAT_OK) return signed_;

    const std::string narrow_signature = to_narrow(signature);
    log_message(L"---WEBMOAT---FeedUpdater::load");
    Result result;
    {
      FeedReadChain chain;
      result = chain.open(path, narrow_signature);
      if (result == WEBMOAT_OK) result = database.load_from_text(chain.text());
    }
    // Discarded only once the chain has closed the file, so the file can be deleted.
    if (result != WEBMOAT_OK) trash_current_version();
    return result;
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;  // memory or a text conversion; the installed feed is kept
  }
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

Result FeedUpdater::delete_obsolete_feed() const {
  RegistryHandler settings(HKEY_CURRENT_USER);
  if (settings.open_path(registry_path_, true, false) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  std::wstring obsolete;
  if (settings.read_key(L"obsolete", obsolete) != WEBMOAT_OK) return WEBMOAT_OK;
  // An old version offered again is installed now: its file and value must stay.
  std::wstring installed;
  if (settings.read_key(L"version", installed) == WEBMOAT_OK && installed == obsolete) return WEBMOAT_OK;
  log_key_value(L"FeedUpdater::delete_obsolete_feed() deleting obsolete version: ", obsolete);
  const std::wstring path = make_path(obsolete, true);
  const bool file_failed = path.empty() || !DeleteFileW(path.c_str());
  if (settings.delete_value(sig_value_name(obsolete)) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  return file_failed ? WEBMOAT_ERROR_FILE : WEBMOAT_OK;
}

Result FeedUpdater::update(bool background) {
  try {
    if (background) {
      wait_for_folder_change(make_path(std::wstring(), false));
      return WEBMOAT_OK;
    }
    return update_in_foreground();
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

Result FeedUpdater::update_in_foreground() {
  DownloadInfo info;
  log_message(L"---WEBMOAT---FeedUpdater::update - updating feed...");
  make_feed_dir();  // a missing folder makes the download fail below
  RegistryHandler settings(HKEY_CURRENT_USER);
  Result result = settings.open_path(registry_path_, true, false);
  if (result == WEBMOAT_OK) result = fetch_and_install(info, settings);
  if (result != WEBMOAT_OK && !info.up_to_date && info.version != info.current_version) {
    discard_version(info.version);  // a downloaded or half-built new version; the installed one stays
  }
  setup_next_update(info, result);
  return result;
}

// Steps from the download to the switch of "version"; the switch happens only after
// the new file has read back through the whole envelope and its signature value exists.
Result FeedUpdater::fetch_and_install(DownloadInfo& info, const RegistryHandler& settings) {
  if (const Result result = download_feed(info); result != WEBMOAT_OK) return result;
  log_message(L"---WEBMOAT---FeedUpdater::update - update: ...download successful");
  if (info.up_to_date) return WEBMOAT_OK;
  if (info.incremental) {
    log_message(L"---WEBMOAT---FeedUpdater::update - update: downloaded an incremental update, patching");
    if (const Result result = create_feed_from_patch(info); result != WEBMOAT_OK) return result;
  }
  log_message(L"---WEBMOAT---FeedUpdater::update - update: ...out of date, updating");
  const std::wstring path = make_path(info.version, true);
  log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...loading into loadchain", path);
  {
    FeedReadChain chain;
    if (const Result result = chain.open(path, to_narrow(info.sig)); result != WEBMOAT_OK) return result;
    // A text without one acceptable line would be installed and then fail to load, and
    // that load would discard it: the version installed before would be lost to it.
    if (!holds_acceptable_entry(chain.text())) return WEBMOAT_ERROR_DATA;
  }
  log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...storing sig: ", info.sig);
  if (settings.write_key(sig_value_name(info.version), info.sig) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...updating current version: ", info.version);
  if (settings.write_key(L"version", info.version) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;

  // The new version is installed; what follows is clean-up whose failures do not count.
  log_message(L"---WEBMOAT---FeedUpdater::update...update successful");
  log_message(L"---WEBMOAT---FeedUpdater::update ...deleting old version");
  delete_obsolete_feed();
  log_message(L"---WEBMOAT---FeedUpdater::update ...saving last update time");
  settings.write_time(L"lastUpdate", clock_());
  log_message(L"---WEBMOAT---FeedUpdater::update ...marking previous version as obsolete");
  if (!info.current_version.empty()) settings.write_key(L"obsolete", info.current_version);
  log_message(L"---WEBMOAT---FeedUpdater::update ...done");
  return WEBMOAT_OK;
}

}  // namespace webmoat
