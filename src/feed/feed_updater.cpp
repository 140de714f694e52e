// The updater itself: construction, the feed URL, loading the installed feed, and the
// update procedure as a list of steps (the steps live in the files that feed_updater.h
// names).
#include "feed/feed_updater.h"

#include <algorithm>
#include <optional>

#include "classify/url_database.h"
#include "core/content_digest.h"
#include "core/files.h"
#include "core/log.h"
#include "core/network_bounds.h"
#include "core/memory_guard.h"
#include "core/registry_handler.h"
#include "core/text.h"
#include "feed/feed_read_chain.h"

namespace webmoat {
namespace {

constexpr std::uint32_t kBackgroundWaitMs = 10000;
// How often "version" is read again when its changes cannot be watched.
constexpr DWORD kVersionPollMs = 250;

// The text of "version", or nothing when there is none.
std::optional<std::wstring> installed_version(const RegistryHandler& settings) {
  std::wstring text;
  if (settings.read_key(L"version", text) != WEBMOAT_OK) return std::nullopt;
  return text;
}

bool same_installed(const std::optional<std::wstring>& a, const std::optional<std::wstring>& b) {
  return a && b ? same_version(*a, *b) : !a && !b;
}

// Whether the file at `path` holds exactly the bytes of `pieces`: 0, 4 when it cannot be
// read, 5 when it holds anything else.
Result file_holds(const std::wstring& path, const std::vector<std::string>& pieces) {
  File file;
  if (const Result opened = file.open_to_read(path); opened != WEBMOAT_OK) return opened;
  std::string block;
  for (const std::string& piece : pieces) {
    block.resize(piece.size());
    std::size_t got = 0;
    if (const Result read = file.read(block.data(), block.size(), got); read != WEBMOAT_OK) return read;
    if (got != piece.size() || block != piece) return WEBMOAT_ERROR_DATA;
  }
  char extra = 0;
  std::size_t got = 0;
  if (const Result read = file.read(&extra, 1, got); read != WEBMOAT_OK) return read;
  return got == 0 ? WEBMOAT_OK : WEBMOAT_ERROR_DATA;
}

// The outcome of reading a stored feed into a database.
struct FeedReading {
  Result result = WEBMOAT_OK;
  bool unusable = false;  // the file is missing or its bytes are proven bad
};

// Reads the feed file at `path` through the whole envelope into `database`. Only a file
// that is not there or bytes that do not decode to a table prove the feed unusable. A
// file that another process holds for a moment (a scanner, a backup) answers 4, and
// memory running out answers 1: neither says anything about the feed, which the next
// load or update tries again. The file is closed when this returns.
FeedReading read_feed(const std::wstring& path, const std::string& signature, const std::string& digest,
                      UrlDatabase& database) {
  const std::uint32_t shortages = memory_shortages();
  FeedReadChain chain;
  chain.build_table_while_reading();
  FeedReading reading;
  reading.result = chain.open(path, signature);
  if (reading.result == WEBMOAT_OK) reading.result = chain.load_into(database, digest);
  if (reading.result == WEBMOAT_OK || reading.result == WEBMOAT_ERROR_GENERAL) return reading;
  if (chain.file_failure() == FileFailure::kInUse) {
    reading.result = WEBMOAT_ERROR_STREAM;
  } else if (memory_shortages() != shortages) {
    reading.result = WEBMOAT_ERROR_GENERAL;
  } else {
    reading.unusable = true;
  }
  return reading;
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
    // The very bytes the table came from: it stays, whatever a decode would need now.
    // The table this process built from that file when it installed it: no decode either.
    std::string digest;
    if (digest_file(path, digest) == WEBMOAT_OK) {
      if (database.loaded_from(digest)) return WEBMOAT_OK;
      if (const std::unique_ptr<UrlDatabase> staged = take_staged(digest)) {
        if (database.take_table_of(*staged) == WEBMOAT_OK) return WEBMOAT_OK;
      }
    }
    const FeedReading reading = read_feed(path, narrow_signature, digest, database);
    if (reading.unusable) trash_current_version();
    return reading.result;
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;  // memory or a text conversion; the installed feed is kept
  }
}

FeedUpdater::~FeedUpdater() = default;

std::unique_ptr<UrlDatabase> FeedUpdater::take_staged(const std::string& digest) {
  LockGuard guard(staged_lock_);
  std::unique_ptr<UrlDatabase> staged = std::move(staged_);
  if (staged && !staged->loaded_from(digest)) staged.reset();
  return staged;
}

Result FeedUpdater::update(bool background, const UrlDatabase* loaded) {
  try {
    if (background) {
      wait_for_new_version();
      return WEBMOAT_OK;
    }
    return update_in_foreground(loaded);
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

// Waits until "version" names another version than when the wait began, for at most the
// bound. A change in the feed folder proves nothing by itself: the updating process
// creates its download file long before it has read it back and installed it, and a
// reload then would only load the old feed again. Changes of the folder and of the
// settings say when to look again.
void FeedUpdater::wait_for_new_version() const {
  const ULONGLONG end = GetTickCount64() + kBackgroundWaitMs;
  FolderWatch folder;
  folder.start(make_path(std::wstring(), false));
  RegistryHandler settings(HKEY_CURRENT_USER);
  settings.open_path(registry_path_, true, true);
  UniqueHandle changed(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Armed before "version" is read each time, so that no change falls in between.
  const auto watch_settings = [&] { return changed && settings.notify_value_change(changed.get()) == WEBMOAT_OK; };
  bool watched = watch_settings();
  const std::optional<std::wstring> before = installed_version(settings);
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    if (now >= end) return;
    HANDLE handles[2];
    DWORD count = 0;
    if (watched) handles[count++] = changed.get();
    const DWORD folder_index = count;
    if (folder.handle()) handles[count++] = folder.handle();
    DWORD wait = static_cast<DWORD>(end - now);
    if (!watched) wait = std::min(wait, kVersionPollMs);
    const DWORD woke = count > 0 ? WaitForMultipleObjects(count, handles, FALSE, wait) : (Sleep(wait), WAIT_TIMEOUT);
    if (watched && woke == WAIT_OBJECT_0) watched = watch_settings();
    if (folder.handle() && woke == WAIT_OBJECT_0 + folder_index) folder.rearm();
    if (!same_installed(installed_version(settings), before)) return;
  }
}

Result FeedUpdater::update_in_foreground(const UrlDatabase* loaded) {
  take_staged(std::string());  // a table left by an update whose reload never came
  DownloadInfo info;
  // The update lock is held until this returns: every other process waits on the bound.
  info.deadline = GetTickCount64() + network_bounds().update_deadline_ms;
  log_message(L"---WEBMOAT---FeedUpdater::update - updating feed...");
  make_feed_dir();  // a missing folder makes the download fail below
  RegistryHandler settings(HKEY_CURRENT_USER);
  Result result = settings.open_path(registry_path_, true, false);
  if (result == WEBMOAT_OK) result = fetch_and_install(info, settings, loaded);
  if (result != WEBMOAT_OK && !info.up_to_date && !same_version(info.version, info.current_version)) {
    discard_version(info.version);  // a downloaded or half-built new version; the installed one stays
  }
  setup_next_update(info, result);
  return result;
}

// The new file read back before it is installed, into a table of its own that the
// reload after the update puts in place: a feed that this process cannot load (no
// acceptable line, or no room for its table) is never installed, and the version
// installed before stays. 0, or 1, 4 (missing, unreadable) or 5. A file that came from
// the server is decoded in full; one built here from a patch must hold byte for byte
// what was written, and its table is built from the text just encoded.
Result FeedUpdater::read_back(const std::wstring& path, const DownloadInfo& info, MadeFeed* made) {
  auto staged = std::make_unique<UrlDatabase>();
  std::string digest;
  Result result = WEBMOAT_OK;
  if (!made) {
    if (result = digest_file(path, digest); result != WEBMOAT_OK) return result;
    FeedReadChain chain;
    chain.build_table_while_reading();
    result = chain.open(path, to_narrow(info.sig));
    if (result == WEBMOAT_OK) result = chain.load_into(*staged, digest);
  } else {
    if (result = file_holds(path, made->file); result != WEBMOAT_OK) return result;
    ContentDigest content;
    for (const std::string& piece : made->file) content.update(piece.data(), piece.size());
    made->file.clear();
    digest = content.value();
    result = staged->load_from_text(std::move(made->text), digest);
  }
  if (result != WEBMOAT_OK) return result;
  LockGuard guard(staged_lock_);
  staged_ = std::move(staged);
  return WEBMOAT_OK;
}

// Steps from the download to the switch of "version"; the switch happens only after
// the new file has read back through the whole envelope and its signature value exists.
Result FeedUpdater::fetch_and_install(DownloadInfo& info, const RegistryHandler& settings,
                                      const UrlDatabase* loaded) {
  if (const Result result = download_feed(info); result != WEBMOAT_OK) return result;
  log_message(L"---WEBMOAT---FeedUpdater::update - update: ...download successful");
  if (info.up_to_date) return WEBMOAT_OK;
  MadeFeed made;
  if (info.incremental) {
    log_message(L"---WEBMOAT---FeedUpdater::update - update: downloaded an incremental update, patching");
    if (const Result result = create_feed_from_patch(info, &made, loaded); result != WEBMOAT_OK) return result;
  }
  log_message(L"---WEBMOAT---FeedUpdater::update - update: ...out of date, updating");
  const std::wstring path = make_path(info.version, true);
  log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...loading into loadchain", path);
  if (const Result result = read_back(path, info, info.incremental ? &made : nullptr); result != WEBMOAT_OK)
    return result;
  log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...storing sig: ", info.sig);
  if (settings.write_key(sig_value_name(info.version), info.sig) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...updating current version: ", info.version);
  if (settings.write_key(L"version", info.version) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;

  // The new version is installed; what follows is clean-up whose failures do not count.
  log_message(L"---WEBMOAT---FeedUpdater::update...update successful");
  log_message(L"---WEBMOAT---FeedUpdater::update ...deleting old version");
  delete_obsolete_feed(info.current_version);
  log_message(L"---WEBMOAT---FeedUpdater::update ...saving last update time");
  settings.write_time(L"lastUpdate", clock_());
  log_message(L"---WEBMOAT---FeedUpdater::update ...marking previous version as obsolete");
  if (!info.current_version.empty()) settings.write_key(L"obsolete", info.current_version);
  log_message(L"---WEBMOAT---FeedUpdater::update ...done");
  return WEBMOAT_OK;
}

}  // namespace webmoat
