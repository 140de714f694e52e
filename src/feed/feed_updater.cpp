// The updater itself: construction, the feed URL, loading the installed feed, and the
// update procedure as a list of steps (the steps live in the files that feed_updater.h
// names).
#include "feed/feed_updater.h"

#include "classify/database_text.h"
#include "classify/url_database.h"
#include "core/files.h"
#include "core/log.h"
#include "core/registry_handler.h"
#include "core/text.h"
#include "feed/feed_read_chain.h"

namespace webmoat {
namespace {

constexpr std::uint32_t kBackgroundWaitMs = 10000;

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
      chain.build_table_while_reading();
      result = chain.open(path, narrow_signature);
      if (result == WEBMOAT_OK) result = chain.load_into(database);
    }
    // Discarded only once the chain has closed the file, so the file can be deleted.
    if (result != WEBMOAT_OK) trash_current_version();
    return result;
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;  // memory or a text conversion; the installed feed is kept
  }
}

Result FeedUpdater::update(bool background) {
  try {
    if (background) {
      wait_for_folder_change(make_path(std::wstring(), false), kBackgroundWaitMs);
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
