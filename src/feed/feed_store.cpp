// The stored feed: its folder and file names, the installed version's bookkeeping in
// the settings key, the clean-up of obsolete versions, and the load of the installed feed.
#include "feed/feed_store.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "classify/url_database.h"
#include "core/files.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/memory_guard.h"
#include "core/network_bounds.h"
#include "core/product.h"
#include "core/text.h"
#include "feed/table_reading.h"
#include "feedfile/feed_file_reader.h"

namespace webmoat {
namespace {

constexpr std::wstring_view kDownloadSuffix = L".download";
constexpr std::wstring_view kPatchSuffix = L".update";

bool ends_with(const std::wstring& text, std::wstring_view suffix) {
  return text.size() >= suffix.size() &&
         CompareStringOrdinal(text.c_str() + text.size() - suffix.size(), static_cast<int>(suffix.size()),
                              suffix.data(), static_cast<int>(suffix.size()), TRUE) == CSTR_EQUAL;
}

bool starts_with_feed_prefix(const std::wstring& text) {
  return text.size() > 2 && (text[0] == L'l' || text[0] == L'L') && text[1] == L'_';
}

// The body of a download that broke off, kept to be resumed, and the offer it belongs to
// (download.cpp): at most one of each.
constexpr std::wstring_view kPartialNames[] = {L"l_partial.download", L"l_partial.offer.download"};

// Whether `name` is one that this library makes in the feed folder: a feed
// "l_<version>.db", a patch "l_<from>-to-<to>.update", a download of either
// ("<name>.<process id>.download"), or a kept partial download. Nothing else there is the
// clean-up's to delete.
bool made_by_library(const std::wstring& name) {
  for (const std::wstring_view partial : kPartialNames) {
    if (CompareStringOrdinal(name.c_str(), static_cast<int>(name.size()), partial.data(),
                             static_cast<int>(partial.size()), TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  std::wstring stem = name;
  if (ends_with(stem, kDownloadSuffix)) {
    stem.resize(stem.size() - kDownloadSuffix.size());
    const std::size_t dot = stem.find_last_of(L'.');
    if (dot == std::wstring::npos || dot + 1 == stem.size()) return false;
    for (std::size_t i = dot + 1; i < stem.size(); ++i) {
      if (stem[i] < L'0' || stem[i] > L'9') return false;
    }
    stem.resize(dot);
  }
  return starts_with_feed_prefix(stem) && (ends_with(stem, L".db") || ends_with(stem, kPatchSuffix));
}

// Whether the download `name` ("<final name>.<process id>.download") may belong to an
// update that is still running: its process is another one and still runs, and the file
// was written to within the update deadline (a process id may have been reused).
bool download_in_flight(const FolderFile& file) {
  const std::wstring stem = file.name.substr(0, file.name.size() - kDownloadSuffix.size());
  const std::size_t dot = stem.find_last_of(L'.');
  if (dot == std::wstring::npos || dot + 1 == stem.size() || stem.size() - dot > 11) return false;
  std::uint64_t id = 0;
  for (std::size_t i = dot + 1; i < stem.size(); ++i) {
    if (stem[i] < L'0' || stem[i] > L'9') return false;
    id = id * 10 + static_cast<std::uint64_t>(stem[i] - L'0');
  }
  if (id > UINT32_MAX || id == GetCurrentProcessId()) return false;  // this process writes none while it installs
  if (file.age_ms > std::uint64_t{network_bounds().update_deadline_ms} + 60000) return false;
  return process_running(static_cast<std::uint32_t>(id));
}

// The outcome of reading a stored feed into a database.
struct FeedReading {
  Result result = WEBMOAT_OK;
  bool unusable = false;  // the file is missing or its bytes are proven bad
};

// A file is missing only where its folder is there: a folder that is not (moved away for
// a moment, a profile not yet mounted, a file of its name) makes the file unreachable.
bool folder_of_file_exists(const std::wstring& path) {
  const std::size_t cut = path.find_last_of(L'\\');
  return cut != std::wstring::npos && folder_exists(path.substr(0, cut));
}

// Reads the feed file at `path` through the whole envelope into `database`. Only a file
// that is not there (in a folder that is) or bytes that do not decode to a table prove
// the feed unusable. A file that another process holds for a moment (a scanner, a
// backup) or whose folder is not there answers 4, and memory or the platform's
// cryptography failing answers 1: neither says anything about the feed, which the next
// load or update tries again. The file is closed when this returns.
// The digest of the file's bytes, taken on the way, goes into `digest`.
FeedReading read_feed(const std::wstring& path, UrlDatabase& database, std::string& digest) {
  const PlatformFailureMark mark;
  FeedFileReader reader;
  TableReading table;
  FeedReading reading;
  reading.result = reader.read(path, [&table] { return table.begin(); }, FeedFileReader::Text::kSinkTakesAll).code();
  if (reading.result == WEBMOAT_OK) {
    digest = reader.file_digest();
    // Bytes past the end of the feed's stream: the digest names the whole file.
    if (digest.empty()) digest_file(path, digest);
    reading.result = table.load_into(database, reader.text(), reader.text_released(), digest);
  }
  if (reading.result == WEBMOAT_OK || reading.result == WEBMOAT_ERROR_GENERAL) return reading;
  if (reader.file_failure() == FileFailure::kInUse) {
    reading.result = WEBMOAT_ERROR_STREAM;
  } else if (reader.file_failure() == FileFailure::kMissing && !folder_of_file_exists(path)) {
    log_key_value(L"---WEBMOAT---FeedUpdater::load the feed folder is not there, keeping the installed version", path);
    reading.result = WEBMOAT_ERROR_STREAM;
  } else if (mark.met()) {
    reading.result = WEBMOAT_ERROR_GENERAL;
  } else {
    reading.unusable = true;
  }
  return reading;
}

}  // namespace

bool same_version(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

FeedStore::FeedStore(std::wstring registry_path)
    : registry_path_(std::move(registry_path)), local_(local_app_data_folder()), product_(installed_product_name()) {}

Result FeedStore::open_settings(FeedSettings& settings, FeedSettings::Access access) const {
  return settings.open(registry_path_, access);
}

// local app data + "\" + product + "\Webmoat". Empty when the local folder is unknown.
std::wstring FeedStore::feed_folder(const wchar_t* default_message) const {
  if (local_.empty()) return std::wstring();
  if (product_.empty()) log_message(default_message);
  return feed_folder_of(local_, product_or_default(product_));
}

std::wstring FeedStore::make_path(PathTo what, const std::wstring& version) const {
  // "diffault" here and "default" in patch_path are the log's own texts, which log
  // readers match: neither is a typo to correct.
  std::wstring path = feed_folder(L"---WEBMOAT---FeedUpdater::make_path take diffault");
  if (!path.empty() && what == PathTo::version_file) path += L"\\l_" + version + L".db";
  log_key_value(L"---WEBMOAT---Webmoat FeedUpdater::make_path", path);
  return path;
}

// Logged as "make_path2", the log's own name for it, which log readers match.
std::wstring FeedStore::patch_path(const std::wstring& from, const std::wstring& to) const {
  std::wstring path = feed_folder(L"---WEBMOAT---FeedUpdater::make_path take default");
  if (!path.empty()) path += L"\\l_" + from + L"-to-" + to + L".update";
  log_key_value(L"---WEBMOAT---Webmoat FeedUpdater::make_path2", path);
  return path;
}

std::wstring FeedStore::own_download_path(const std::wstring& final_path) {
  if (final_path.empty()) return std::wstring();
  return final_path + L"." + std::to_wstring(GetCurrentProcessId()) + std::wstring(kDownloadSuffix);
}

// Whether the feed folder may be written and swept: it, and the product folder above it,
// are reached without a link (a link planted there would send the writes and the
// deletions of the clean-up into another folder, the user's documents, say). A folder
// not made yet may be. Logs a refusal.
bool FeedStore::may_write_feed_folder() const {
  if (local_.empty()) return false;
  const std::wstring folder = feed_folder_of(local_, product_or_default(product_));
  if (reach_of(local_, folder) != FolderReach::kLinked) return true;
  log_key_value(L"---WEBMOAT---FeedUpdater: the feed folder is reached through a link, leaving it alone", folder);
  return false;
}

Result FeedStore::make_feed_dir() const {
  if (product_.empty()) log_message(L"---WEBMOAT---FeedUpdater::make_feed_dir() WEBMOAT_ERROR_REGISTRY");
  const std::wstring product = product_or_default(product_);
  if (local_.empty()) return WEBMOAT_ERROR_FILE;  // never a folder relative to the current one
  const std::wstring base = product_folder_of(local_, product);
  log_key_value(L"---WEBMOAT---FeedUpdater::make_feed_dir search_path", base);
  if (create_folder(base) != WEBMOAT_OK) return WEBMOAT_ERROR_FILE;
  const std::wstring folder = feed_folder_of(local_, product);
  log_key_value(L"---WEBMOAT---FeedUpdater::make_feed_dir ss_path", folder);
  return create_folder(folder);
}

Result FeedStore::read_installed_version(const FeedSettings& settings, std::wstring& version) const {
  const Result result = settings.read_version(version);
  log_key_value(L"---WEBMOAT---FeedUpdater::get_current_version version", version);
  return result;
}

Result FeedStore::describe_installed(InstalledState& state) const {
  FeedSettings settings;
  if (settings.open_existing(registry_path_, FeedSettings::Access::read) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  InstalledState found;
  if (settings.read_version(found.version) != WEBMOAT_OK) found.version.clear();
  std::wstring header;
  FeedStatement statement;
  if (!found.version.empty() && settings.read_signature(found.version, header) == WEBMOAT_OK && !header.empty() &&
      parse_feed_statement(header, statement)) {
    found.sequence = statement.sequence;
    found.is_signed = statement.is_signed;
  }
  found.last_update = settings.last_update();
  found.last_confirmed = settings.last_confirmed();
  found.next_update = settings.next_update();
  state = std::move(found);
  return WEBMOAT_OK;
}

Result FeedStore::get_current_version(std::wstring& version) const {
  log_key_value(L"---WEBMOAT---FeedUpdater::get_current_version registry_path", registry_path_);
  FeedSettings settings;
  if (open_settings(settings, FeedSettings::Access::read) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  return read_installed_version(settings, version);
}

Result FeedStore::get_current_version(const FeedSettings& settings, std::wstring& version) const {
  log_key_value(L"---WEBMOAT---FeedUpdater::get_current_version registry_path", registry_path_);
  return read_installed_version(settings, version);
}

Result FeedStore::find_installed(FeedSettings& settings, std::wstring& version, std::wstring& path) const {
  log_message(L"---WEBMOAT---FeedUpdater::get_path");
  log_key_value(L"---WEBMOAT---FeedUpdater::get_current_version registry_path", registry_path_);
  if (open_settings(settings, FeedSettings::Access::read) != WEBMOAT_OK) return WEBMOAT_ERROR_STREAM;
  if (read_installed_version(settings, version) != WEBMOAT_OK) return WEBMOAT_ERROR_STREAM;
  std::wstring file = make_path(PathTo::version_file, version);
  if (file.empty()) return WEBMOAT_ERROR_STREAM;  // no folder: not a reason to discard the version
  path = std::move(file);
  return WEBMOAT_OK;
}

Result FeedStore::get_path(std::wstring& path) const {
  FeedSettings settings;
  std::wstring version;
  return find_installed(settings, version, path);
}

Result FeedStore::get_sig(std::wstring& signature) const {
  FeedSettings settings;
  if (open_settings(settings, FeedSettings::Access::read) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  std::wstring version;
  if (settings.read_version(version) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  return settings.read_signature(version, signature);
}

Result FeedStore::discard_version(const std::wstring& version) const {
  FeedSettings settings;
  if (open_settings(settings, FeedSettings::Access::write) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  return delete_stored_version(settings, version);
}

Result FeedStore::trash_current_version() const {
  log_message(L"---WEBMOAT---FeedUpdater::trash_current_version() - installed DB is corrupt, discarding");
  log_key_value(L"---WEBMOAT---FeedUpdater::get_current_version registry_path", registry_path_);
  // Never created here: the load that found the feed unusable read it from this key.
  FeedSettings settings;
  if (settings.open_existing(registry_path_, FeedSettings::Access::write) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  std::wstring version;
  if (const Result result = read_installed_version(settings, version); result != WEBMOAT_OK) return result;
  delete_stored_version(settings, version);
  return settings.delete_version();
}

Result FeedStore::delete_obsolete_feed(const std::wstring& previous) const {
  FeedSettings settings;
  if (open_settings(settings, FeedSettings::Access::write) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  // An old version offered again is installed now: its file and value must stay.
  std::wstring installed;
  const bool known = settings.read_version(installed) == WEBMOAT_OK;
  const auto stays = [&](const std::wstring& version) {
    return (known && same_version(installed, version)) || same_version(previous, version);
  };
  Result result = WEBMOAT_OK;
  std::wstring obsolete;
  const bool marked = settings.read_obsolete(obsolete) == WEBMOAT_OK;
  if (marked && !stays(obsolete)) {
    log_key_value(L"FeedUpdater::delete_obsolete_feed() deleting obsolete version: ", obsolete);
    result = delete_stored_version(settings, obsolete);
  }
  // Versions that an earlier clean-up could not delete still have their signature value.
  for (const std::wstring& version : settings.signed_versions()) {
    if (!is_safe_version_text(version) || stays(version) || (marked && same_version(version, obsolete))) continue;
    log_key_value(L"FeedUpdater::delete_obsolete_feed() deleting obsolete version: ", version);
    const Result swept = delete_stored_version(settings, version);
    if (result == WEBMOAT_OK) result = swept;
  }
  return result;
}

Result FeedStore::delete_stored_version(const FeedSettings& settings, const std::wstring& version) const {
  if (!may_write_feed_folder()) return WEBMOAT_ERROR_FILE;
  FileFailure failure = FileFailure::kNone;
  const std::wstring path = make_path(PathTo::version_file, version);
  if (delete_file(path, &failure) != WEBMOAT_OK &&
      (failure != FileFailure::kMissing || !folder_of_file_exists(path))) {
    return WEBMOAT_ERROR_FILE;  // held by another process, say: the value names it to the next clean-up
  }
  return settings.delete_signature(version);
}

// The installed feed's file and signature, with the log lines of every load (their
// "FeedUpdater::load" is the log's own name, which log readers match).
Result FeedStore::locate_installed(std::wstring& path, std::string& signature) const {
  FeedSettings settings;
  std::wstring version;
  const Result found = find_installed(settings, version, path);
  log_key_value(L"---WEBMOAT---FeedUpdater::load path", path);
  if (found != WEBMOAT_OK) return found;
  // The signature value must be there (7 without it), whatever it holds.
  std::wstring wide_signature;
  const Result signed_ = settings.read_signature(version, wide_signature);
  log_key_value(L"---WEBMOAT---FeedUpdater::load sig", wide_signature);
  if (signed_ != WEBMOAT_OK) return signed_;
  signature = to_narrow(wide_signature);
  log_message(L"---WEBMOAT---FeedUpdater::load");
  return WEBMOAT_OK;
}

// The very bytes the table in place came from: it stays, whatever a decode would need
// now. Otherwise the file is decoded, and a feed proven unusable is discarded. Only a
// database that holds a table already has bytes to compare with: a first load reads
// the file once, and takes its digest on the way.
Result FeedStore::load_file(const std::wstring& path, UrlDatabase& database, LoadedFeed* loaded) const {
  std::string digest;
  if (database.has_source() && digest_file(path, digest) == WEBMOAT_OK) {
    if (database.loaded_from(digest)) {
      if (loaded) *loaded = LoadedFeed{path, digest};
      return WEBMOAT_OK;
    }
  }
  const FeedReading reading = read_feed(path, database, digest);
  if (reading.unusable) trash_current_version();
  if (reading.result == WEBMOAT_OK && loaded) *loaded = LoadedFeed{path, digest};
  return reading.result;
}

Result FeedStore::load(UrlDatabase& database, LoadedFeed* loaded) const noexcept {
  try {
    std::wstring path;
    std::string signature;
    if (const Result located = locate_installed(path, signature); located != WEBMOAT_OK) return located;
    return load_file(path, database, loaded);
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;  // memory or a text conversion; the installed feed is kept
  }
}

Result FeedStore::put_in_place(UrlDatabase& database, UrlDatabase* built, const LoadedFeed& loaded) const noexcept {
  try {
    std::wstring path;
    std::string signature;
    if (const Result located = locate_installed(path, signature); located != WEBMOAT_OK) return located;
    if (built) return database.take_table_of(*built);
    // Nothing new was installed: the table the load before the update confirmed is still
    // the installed file's, which no other process can replace while the update lock is held.
    if (path == loaded.path && database.loaded_from(loaded.digest)) return WEBMOAT_OK;
    return load_file(path, database, nullptr);
  } catch (...) {
    return WEBMOAT_ERROR_GENERAL;
  }
}

namespace {

// "sequence", or the installed version's stored statement when it is higher. That one
// counts only once it verifies under the keys: another build of the same user, without
// keys, may have stored any statement at all.
std::optional<InstalledSequence> highest_sequence(const FeedSettings& settings, FeedKeys keys) {
  std::optional<InstalledSequence> recorded = settings.installed_sequence();
  // A sequence verified under a key this build no longer trusts (a leaked key that a
  // rotation retired) would otherwise hold every genuine version below it for ever.
  const std::optional<std::wstring> key = settings.sequence_key();
  if (recorded && key && !names_one_of(*key, keys)) {
    log_key_value(L"---WEBMOAT---FeedUpdater ignoring a \"sequence\" verified under a key this build does not trust",
                  *key);
    recorded.reset();
  }
  std::wstring version;
  std::wstring header;
  FeedStatement stored;
  if (settings.read_version(version) == WEBMOAT_OK && settings.read_signature(version, header) == WEBMOAT_OK &&
      !header.empty() && parse_feed_statement(header, stored) && check_offered_statement(&stored, version, keys) &&
      (!recorded || stored.sequence > recorded->sequence)) {
    return InstalledSequence{stored.sequence, lower_hex(stored.sha256.data(), stored.sha256.size()), stored.version};
  }
  return recorded;
}

}  // namespace

Status FeedStore::check_sequence(const FeedSettings& settings, const FeedStatement& statement, FeedKeys keys) const {
  const std::optional<InstalledSequence> recorded = highest_sequence(settings, keys);
  if (!recorded) return Status::ok();  // nothing signed installed yet
  const InstalledSequence& installed = *recorded;
  if (statement.sequence > installed.sequence) return Status::ok();
  const std::wstring number = std::to_wstring(statement.sequence);
  const std::wstring highest = std::to_wstring(installed.sequence);
  if (statement.sequence < installed.sequence) {
    return Status(WEBMOAT_ERROR_DATA, L"rollback: sequence " + number + L" < " + highest +
                                          L", installed with version \"" + installed.version + L"\"");
  }
  if (same_version(statement.version, installed.version) &&
      lower_hex(statement.sha256.data(), statement.sha256.size()) == installed.sha256) {
    return Status::ok();  // the same version again, as installed before
  }
  return Status(WEBMOAT_ERROR_DATA, L"rollback: sequence " + number + L" = " + highest + L", which version \"" +
                                        installed.version + L"\" took with another text or name");
}

Result FeedStore::install(const FeedSettings& settings, DownloadInfo& info, const FeedStatement* verified,
                          const std::wstring& verified_key,
                          const SYSTEMTIME& now) const {
  const std::wstring target = make_path(PathTo::version_file, info.version);
  FileFailure failure = FileFailure::kNone;
  if (rename_file(info.new_file, target, &failure) != WEBMOAT_OK) {
    log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...could not move the new file into place", target);
    return failure == FileFailure::kInUse ? WEBMOAT_ERROR_STREAM : WEBMOAT_ERROR_FILE;
  }
  info.placed = true;
  log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...storing sig: ", info.sig);
  if (settings.write_signature(info.version, info.sig) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  // Before "version": the sequence never stays below an installed signed version.
  if (verified && settings.write_sequence(*verified, verified_key) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...updating current version: ", info.version);
  if (settings.write_version(info.version) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;

  // The new version is installed; what follows is clean-up whose failures do not count.
  log_message(L"---WEBMOAT---FeedUpdater::update...update successful");
  log_message(L"---WEBMOAT---FeedUpdater::update ...deleting old version");
  delete_obsolete_feed(info.current_version);
  log_message(L"---WEBMOAT---FeedUpdater::update ...saving last update time");
  settings.write_last_update(now);
  log_message(L"---WEBMOAT---FeedUpdater::update ...marking previous version as obsolete");
  if (!info.current_version.empty()) {
    settings.write_obsolete(info.current_version);
  } else {
    // Nothing was installed before (a fresh install, or one after a discard): the version
    // "obsolete" named is gone now, or, held, still named by its signature value.
    settings.delete_obsolete();
  }
  delete_unnamed_files(settings);
  log_message(L"---WEBMOAT---FeedUpdater::update ...done");
  return WEBMOAT_OK;
}

void FeedStore::delete_unnamed_files(const FeedSettings& settings) const {
  const std::wstring folder = make_path(PathTo::folder);
  if (folder.empty() || !may_write_feed_folder()) return;
  // Each version that a value names, by the name of its feed file.
  std::vector<std::wstring> named;
  for (const std::wstring& version : settings.signed_versions()) named.push_back(L"l_" + version + L".db");
  std::wstring installed;
  std::wstring obsolete;
  const bool known = settings.read_version(installed) == WEBMOAT_OK;
  const bool marked = settings.read_obsolete(obsolete) == WEBMOAT_OK;
  if (known) named.push_back(L"l_" + installed + L".db");
  if (marked) named.push_back(L"l_" + obsolete + L".db");
  // Of the patches only the one that built the installed version stays: one refused,
  // or applied before it, would let a server fill the disk one offer at a time.
  if (known && marked) named.push_back(L"l_" + obsolete + L"-to-" + installed + std::wstring(kPatchSuffix));
  const auto is_named = [&](const std::wstring& file) {
    return std::any_of(named.begin(), named.end(), [&](const std::wstring& n) { return same_version(n, file); });
  };
  std::vector<FolderFile> files;
  if (!list_files(folder, files)) return;
  for (const FolderFile& file : files) {
    if (!made_by_library(file.name) || is_named(file.name)) continue;
    if (ends_with(file.name, kDownloadSuffix) && download_in_flight(file)) continue;
    log_key_value(L"FeedUpdater::delete_obsolete_feed() deleting a file that nothing names: ", file.name);
    delete_file(folder + L"\\" + file.name);
  }
}

}  // namespace webmoat
