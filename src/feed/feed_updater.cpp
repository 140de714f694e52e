// The update procedure: the steps of a foreground update, from the download to the
// install, and the background wait for another process's update. The steps themselves
// live in download.cpp, patching.cpp, scheduling.cpp and the store.
#include "feed/feed_updater.h"

#include <algorithm>
#include <optional>

#include "classify/url_database.h"
#include "core/content_digest.h"
#include "core/files.h"
#include "core/log.h"
#include "core/network_bounds.h"
#include "core/text.h"
#include "feed/download.h"
#include "feed/table_reading.h"
#include "feedfile/feed_file_reader.h"
#include "feedfile/text_digest.h"
#include "feedfile/text_fan_out.h"

namespace webmoat {
namespace {

constexpr std::uint32_t kBackgroundWaitMs = 10000;
// How often "version" is read again when its changes cannot be watched.
constexpr DWORD kVersionPollMs = 250;

// The installed version, or nothing when there is none.
std::optional<std::wstring> installed_version(const FeedSettings& settings) {
  std::wstring version;
  if (settings.read_version(version) != WEBMOAT_OK) return std::nullopt;
  return version;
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

// The SHA-256 of a new text: the digest taken as its blocks decoded, when that had every
// one of them; otherwise the text's own, in series.
Result text_sha256_of(const std::vector<std::string>& text, TextDigest* joined, Sha256::Digest& digest,
                      std::wstring& reason) {
  if (joined) return joined->finish(digest, reason);
  TextDigest serial;
  for (const std::string& piece : text) serial.add_view(piece);
  return serial.finish(digest, reason);
}

// The new file read back before it is installed, into a table of its own that the
// caller puts in place: a feed that this process cannot load (no acceptable line, or no
// room for its table) is never installed, and the version installed before stays. 0,
// or 1, 4 (missing, unreadable) or 5. A file that came from the server is decoded in
// full, its digest taken in the same read; one built here from a patch must hold byte
// for byte what was written, and its table is built from the text just encoded. When
// the offer came with a statement, `text_sha256` receives the SHA-256 of the new text,
// taken in that same read (or while the patch's text was encoded); failing that, 5.
Result read_back(const std::wstring& path, const DownloadInfo& info, PatchedFeed* patched,
                 std::unique_ptr<UrlDatabase>& table, Sha256::Digest& text_sha256) {
  auto built = std::make_unique<UrlDatabase>();
  Result result = WEBMOAT_OK;
  std::wstring reason;
  if (!patched) {
    FeedFileReader reader;
    TableReading table_reading;
    std::unique_ptr<TextDigest> text_digest;
    std::unique_ptr<TextFanOut> both;
    const auto sink_for_read = [&]() -> TextSink* {
      if (!info.statement) return table_reading.begin();
      text_digest = std::make_unique<TextDigest>();
      both = std::make_unique<TextFanOut>(std::initializer_list<TextSink*>{table_reading.begin(), text_digest.get()});
      return both.get();
    };
    result = reader.read(path, sink_for_read, FeedFileReader::Text::kSinkTakesAll).code();
    std::vector<std::string> text;
    if (result == WEBMOAT_OK) text = reader.text();
    if (result == WEBMOAT_OK && info.statement) {
      result = text_sha256_of(text, reader.sink_had_every_block() ? text_digest.get() : nullptr, text_sha256, reason);
    }
    text_digest.reset();  // before the text it may view goes
    if (result == WEBMOAT_OK) {
      result = table_reading.load_into(*built, std::move(text), reader.text_released(), reader.file_digest());
    }
  } else {
    if (result = file_holds(path, patched->file); result != WEBMOAT_OK) return result;
    if (info.statement) {
      if (result = patched->sha256_result; result != WEBMOAT_OK) reason = patched->sha256_reason;
      text_sha256 = patched->text_sha256;
    }
    if (result == WEBMOAT_OK) {
      ContentDigest content;
      for (const std::string& piece : patched->file) content.update(piece.data(), piece.size());
      patched->file.clear();
      result = patched->built ? built->load_table(std::move(patched->table), patched->accepted, content.value())
                              : built->load_from_text(std::move(patched->text), content.value());
    }
  }
  if (!reason.empty()) {
    log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...hashing the new text failed", reason);
  }
  if (result == WEBMOAT_OK) table = std::move(built);
  return result;
}

// Waits until "version" names another version than when the wait began, for at most the
// bound. A change in the feed folder proves nothing by itself: the updating process
// creates its download file long before it has read it back and installed it, and a
// reload then would only load the old feed again. Changes of the folder and of the
// settings say when to look again.
void wait_for_new_version(const FeedStore& store) {
  const ULONGLONG end = GetTickCount64() + kBackgroundWaitMs;
  FolderWatch folder;
  folder.start(store.make_path(FeedStore::PathTo::folder));
  FeedSettings settings;
  store.open_settings(settings, FeedSettings::Access::read);
  UniqueHandle changed(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  // Armed before "version" is read each time, so that no change falls in between.
  const auto watch_settings = [&] { return changed && settings.notify_change(changed.get()) == WEBMOAT_OK; };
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

// An offer refused for what its statement says: 5, with the cause for a status report.
void refuse(UpdateOutcome& outcome, const Status& refusal) {
  outcome.result = refusal.code();
  outcome.kind = UpdateKind::kRefused;
  outcome.cause.assign(refusal.reason());
}

}  // namespace

FeedUpdater::FeedUpdater(std::wstring registry_path, std::wstring update_url, bool server_interval)
    : registry_path_(std::move(registry_path)), update_url_(std::move(update_url)), server_interval_(server_interval) {
  log_key_value(L"---WEBMOAT---FeedUpdater::FeedUpdater registry_path", registry_path_);
  log_key_value(L"---WEBMOAT---FeedUpdater::FeedUpdater update_url", mask_url_credentials(update_url_));
}

FeedUpdater::~FeedUpdater() = default;

void FeedUpdater::set_update_url(const std::wstring& url) {
  LockGuard guard(url_lock_);
  update_url_ = url;
}

std::wstring FeedUpdater::update_url() const {
  LockGuard guard(url_lock_);
  return update_url_;
}

Result FeedUpdater::download_feed(DownloadInfo& info) const {
  return webmoat::download_feed(store(), update_url(), server_interval_, info);
}

Result FeedUpdater::create_feed_from_patch(const DownloadInfo& info) const {
  return webmoat::create_feed_from_patch(store(), info);
}

Result FeedUpdater::setup_next_update(const DownloadInfo& info, Result result) const {
  if (!server_interval_) return WEBMOAT_OK;
  return webmoat::setup_next_update(store(), info, result, clock_);
}

void FeedUpdater::schedule_next_update(const FeedStore& store, const DownloadInfo& info, Result result) const {
  if (server_interval_) webmoat::setup_next_update(store, info, result, clock_);
}

Result FeedUpdater::wait_for_other_update() const noexcept {
  try {
    wait_for_new_version(store());
    return WEBMOAT_OK;
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

UpdateOutcome FeedUpdater::update(const LoadedFeed* loaded) noexcept {
  try {
    return update_in_foreground(store(), loaded);
  } catch (...) {
    UpdateOutcome failed;
    failed.result = WEBMOAT_ERROR_GENERAL;
    return failed;
  }
}

UpdateOutcome FeedUpdater::update(const FeedStore& store, const LoadedFeed* loaded) noexcept {
  try {
    return update_in_foreground(store, loaded);
  } catch (...) {
    UpdateOutcome failed;
    failed.result = WEBMOAT_ERROR_GENERAL;
    return failed;
  }
}

UpdateOutcome FeedUpdater::update_in_foreground(const FeedStore& store, const LoadedFeed* loaded) {
  DownloadInfo info;
  // The update lock is held until this returns: every other process waits on the bound.
  info.deadline = GetTickCount64() + network_bounds().update_deadline_ms;
  log_message(L"---WEBMOAT---FeedUpdater::update - updating feed...");
  // Looked at before the folders are made: a linked product folder gets no feed folder
  // made inside its target either.
  const bool ours = store.may_write_feed_folder();
  if (ours) store.make_feed_dir();  // a missing folder makes the download fail below
  FeedSettings settings;
  UpdateOutcome outcome;
  outcome.result = store.open_settings(settings, FeedSettings::Access::write);
  if (outcome.result == WEBMOAT_OK && !ours) outcome.result = WEBMOAT_ERROR_FILE;
  if (outcome.result == WEBMOAT_OK) outcome = fetch_and_install(store, info, settings, loaded);
  if (outcome.result != WEBMOAT_OK && !info.up_to_date) {
    // Only what this update wrote goes: its own download or build, or the file it moved
    // into place before the settings failed. The installed version stays.
    if (info.placed && !same_version(info.version, info.current_version)) {
      store.discard_version(info.version);
    } else if (!info.placed && !info.new_file.empty()) {
      delete_file(info.new_file);
    }
    // A patch that built nothing installed goes at once, whatever failed.
    if (info.incremental) delete_file(store.patch_path(info.current_version, info.version));
  }
  // The server answered and the installed version is the latest it offers: the time a
  // status report gives as confirmed (a refused or failed offer confirms nothing).
  if (outcome.result == WEBMOAT_OK) settings.write_last_confirmed(clock_());
  schedule_next_update(store, info, outcome.result);
  return outcome;
}

// Steps from the download to the switch of "version"; the switch happens only after
// the new file has read back through the whole envelope and its signature value exists.
UpdateOutcome FeedUpdater::fetch_and_install(const FeedStore& store, DownloadInfo& info, const FeedSettings& settings,
                                             const LoadedFeed* loaded) {
  UpdateOutcome outcome;
  // What the statement alone refuses is refused at the offer: nothing is downloaded.
  Status refusal;
  const OfferCheck vet = [&](const DownloadInfo& offered) {
    refusal = check_offer(store, offered, settings);
    return refusal.code();
  };
  outcome.result = webmoat::download_feed(store, update_url(), server_interval_, info, vet);
  outcome.offered = info.version;
  outcome.previous = info.current_version;
  if (!refusal) {
    refuse(outcome, refusal);
    return outcome;
  }
  if (outcome.result != WEBMOAT_OK) return outcome;
  log_message(L"---WEBMOAT---FeedUpdater::update - update: ...download successful");
  if (info.up_to_date) {
    outcome.kind = UpdateKind::kCurrent;
    return outcome;
  }
  PatchedFeed patched;
  if (info.incremental) {
    log_message(L"---WEBMOAT---FeedUpdater::update - update: downloaded an incremental update, patching");
    info.new_file = FeedStore::own_download_path(store.make_path(FeedStore::PathTo::version_file, info.version));
    if (info.new_file.empty()) {
      outcome.result = WEBMOAT_ERROR_FILE;
      return outcome;
    }
    outcome.result = webmoat::create_feed_from_patch(store, info, &patched, loaded);
    if (outcome.result != WEBMOAT_OK) return outcome;
  }
  log_message(L"---WEBMOAT---FeedUpdater::update - update: ...out of date, updating");
  const std::wstring path = info.new_file;
  log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...loading into loadchain", path);
  std::unique_ptr<UrlDatabase> table;
  Sha256::Digest text_sha256{};
  outcome.result = read_back(path, info, info.incremental ? &patched : nullptr, table, text_sha256);
  if (outcome.result != WEBMOAT_OK) return outcome;
  if (const Status checked = check_statement(store, info, text_sha256, settings); !checked) {
    refuse(outcome, checked);
    return outcome;
  }
  const FeedStatement* verified = keys_.count > 0 && info.statement ? &*info.statement : nullptr;
  const std::wstring verified_key = verified ? signing_key_name(*verified, keys_) : std::wstring();
  outcome.result = store.install(settings, info, verified, verified_key, clock_());
  if (outcome.result != WEBMOAT_OK) return outcome;
  outcome.table = std::move(table);
  outcome.kind = info.incremental ? UpdateKind::kInstalledPatch : UpdateKind::kInstalledFull;
  return outcome;
}

// Whether the offer may be installed, now that its text has read back: its statement
// against the version, the text and the keys, and with keys the sequence rule. A
// refusal is 5 with one log line that says why; nothing has been installed.
Status FeedUpdater::check_statement(const FeedStore& store, const DownloadInfo& info, const Sha256::Digest& text_sha256,
                                    const FeedSettings& settings) const {
  const FeedStatement* statement = info.statement ? &*info.statement : nullptr;
  Status checked = check_feed_statement(statement, info.version, text_sha256, keys_);
  if (checked && keys_.count > 0) checked = store.check_sequence(settings, *statement, keys_);
  return refuse_version(info, checked);
}

// The same before the download, without the text's digest: an offer with no statement
// or an unsigned one (with keys), a bad signature or an unknown key, another version
// named, or a sequence that goes back, costs no body.
Status FeedUpdater::check_offer(const FeedStore& store, const DownloadInfo& info, const FeedSettings& settings) const {
  const FeedStatement* statement = info.statement ? &*info.statement : nullptr;
  Status checked = check_offered_statement(statement, info.version, keys_);
  if (checked && keys_.count > 0) checked = store.check_sequence(settings, *statement, keys_);
  return refuse_version(info, checked);
}

Status FeedUpdater::refuse_version(const DownloadInfo& info, const Status& checked) const {
  if (!checked) {
    log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...refusing version " + info.version, checked.reason());
  }
  return checked;
}

}  // namespace webmoat
