// The stored feed: its folder and file names, the installed version's bookkeeping in
// the settings key, the clean-up of obsolete versions, and the load of the installed feed.
#include "feed/feed_store.h"

#include <algorithm>
#include <array>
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
#include "core/registry_handler.h"
#include "core/text.h"
#include "feed/table_reading.h"
#include "feedfile/feed_file_reader.h"

namespace webmoat {
namespace {

constexpr std::wstring_view kSigSuffix = L"_sig";
constexpr wchar_t kSequenceValue[] = L"sequence";

// "sequence" holds "<sequence> <sha256, 64 lowercase hex digits> <version>": the
// highest sequence installed and the version and digest it was installed with. The
// version comes last, so it may hold spaces.
struct InstalledSequence {
  std::uint64_t sequence = 0;
  std::wstring sha256;
  std::wstring version;
};

std::wstring hex_of(const std::array<std::uint8_t, 32>& bytes) {
  static const wchar_t digits[] = L"0123456789abcdef";
  std::wstring text;
  for (const std::uint8_t byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

std::wstring sequence_text(const FeedStatement& statement) {
  return std::to_wstring(statement.sequence) + L" " + hex_of(statement.sha256) + L" " + statement.version;
}

bool parse_sequence_text(const std::wstring& text, InstalledSequence& installed) {
  const std::size_t space = text.find(L' ');
  if (space == 0 || space == std::wstring::npos || space > 19) return false;
  std::uint64_t sequence = 0;
  for (std::size_t i = 0; i < space; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    sequence = sequence * 10 + static_cast<std::uint64_t>(text[i] - L'0');  // 19 digits fit
  }
  constexpr std::size_t kHexDigits = 64;
  if (text.size() < space + 1 + kHexDigits + 1 || text[space + 1 + kHexDigits] != L' ') return false;
  installed.sequence = sequence;
  installed.sha256 = text.substr(space + 1, kHexDigits);
  installed.version = text.substr(space + 1 + kHexDigits + 1);
  return true;
}

constexpr std::wstring_view kDownloadSuffix = L".download";
constexpr std::wstring_view kPatchSuffix = L".update";

bool ends_with(const std::wstring& text, std::wstring_view suffix) {
  return text.size() >= suffix.size() &&
         CompareStringOrdinal(text.c_str() + text.size() - suffix.size(), static_cast<int>(suffix.size()),
                              suffix.data(), static_cast<int>(suffix.size()), TRUE) == CSTR_EQUAL;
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

// local app data + "\" + product + "\Webmoat", logging `default_message` when the
// default product folder is taken. Empty when the local folder is unknown.
std::wstring feed_folder(const wchar_t* default_message) {
  const std::wstring local = local_app_data_folder();
  const std::wstring product = installed_product_name();
  if (local.empty()) return std::wstring();
  if (product.empty()) log_message(default_message);
  return feed_folder_of(local, product_or_default(product));
}

// Reads the version text `name` ("version" or "obsolete") into `version`: 0, or 7 when it
// is missing or unsafe. An unsafe text names no version at all, so nothing outside the
// feed folder is ever read or deleted on its account.
Result read_version(const RegistryHandler& settings, const wchar_t* name, std::wstring& version) {
  std::wstring text;
  if (settings.read_text(name, text) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  if (!is_safe_version_text(text)) {
    log_key_value(L"---WEBMOAT---FeedUpdater refusing stored version text", text);
    return WEBMOAT_ERROR_REGISTRY;
  }
  version = std::move(text);
  return WEBMOAT_OK;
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

FeedStore::FeedStore(std::wstring registry_path) : registry_path_(std::move(registry_path)) {}

Result FeedStore::open_settings(RegistryHandler& settings, RegistryHandler::Access access) const {
  return settings.create(registry_path_, access) == WEBMOAT_OK ? WEBMOAT_OK : WEBMOAT_ERROR_REGISTRY;
}

std::wstring FeedStore::make_path(const std::wstring& version, bool with_file) const {
  // "diffault" here and "default" in patch_path are the log's own texts, which log
  // readers match: neither is a typo to correct.
  std::wstring path = feed_folder(L"---WEBMOAT---FeedUpdater::make_path take diffault");
  if (!path.empty() && with_file) path += L"\\l_" + version + L".db";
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

Result FeedStore::make_feed_dir() const {
  const std::wstring local = local_app_data_folder();
  const std::wstring installed = installed_product_name();
  if (installed.empty()) log_message(L"---WEBMOAT---FeedUpdater::make_feed_dir() WEBMOAT_ERROR_REGISTRY");
  const std::wstring product = product_or_default(installed);
  if (local.empty()) return WEBMOAT_ERROR_FILE;  // never a folder relative to the current one
  const std::wstring base = product_folder_of(local, product);
  log_key_value(L"---WEBMOAT---FeedUpdater::make_feed_dir search_path", base);
  if (create_folder(base) != WEBMOAT_OK) return WEBMOAT_ERROR_FILE;
  const std::wstring folder = feed_folder_of(local, product);
  log_key_value(L"---WEBMOAT---FeedUpdater::make_feed_dir ss_path", folder);
  return create_folder(folder);
}

Result FeedStore::get_current_version(std::wstring& version) const {
  log_key_value(L"---WEBMOAT---FeedUpdater::get_current_version registry_path", registry_path_);
  RegistryHandler settings(HKEY_CURRENT_USER);
  if (settings.create(registry_path_, RegistryHandler::Access::read) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  const Result result = read_version(settings, L"version", version);
  log_key_value(L"---WEBMOAT---FeedUpdater::get_current_version version", version);
  return result;
}

Result FeedStore::get_path(std::wstring& path) const {
  log_message(L"---WEBMOAT---FeedUpdater::get_path");
  std::wstring version;
  if (get_current_version(version) != WEBMOAT_OK) return WEBMOAT_ERROR_STREAM;
  std::wstring file = make_path(version, true);
  if (file.empty()) return WEBMOAT_ERROR_STREAM;  // no folder: not a reason to discard the version
  path = std::move(file);
  return WEBMOAT_OK;
}

Result FeedStore::get_sig(std::wstring& signature) const {
  RegistryHandler settings(HKEY_CURRENT_USER);
  if (settings.create(registry_path_, RegistryHandler::Access::write) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  std::wstring version;
  if (read_version(settings, L"version", version) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  return settings.read_text(sig_value_name(version), signature);
}

Result FeedStore::discard_version(const std::wstring& version) const {
  RegistryHandler settings(HKEY_CURRENT_USER);
  if (settings.create(registry_path_, RegistryHandler::Access::write) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  return delete_stored_version(settings, version);
}

Result FeedStore::trash_current_version() const {
  log_message(L"---WEBMOAT---FeedUpdater::trash_current_version() - installed DB is corrupt, discarding");
  std::wstring version;
  if (const Result result = get_current_version(version); result != WEBMOAT_OK) return result;
  discard_version(version);
  RegistryHandler settings(HKEY_CURRENT_USER);
  if (settings.open(registry_path_, RegistryHandler::Access::write) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  return settings.delete_value(L"version");
}

Result FeedStore::delete_obsolete_feed(const std::wstring& previous) const {
  RegistryHandler settings(HKEY_CURRENT_USER);
  if (settings.create(registry_path_, RegistryHandler::Access::write) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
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

Result FeedStore::delete_stored_version(const RegistryHandler& settings, const std::wstring& version) const {
  FileFailure failure = FileFailure::kNone;
  const std::wstring path = make_path(version, true);
  if (delete_file(path, &failure) != WEBMOAT_OK &&
      (failure != FileFailure::kMissing || !folder_of_file_exists(path))) {
    return WEBMOAT_ERROR_FILE;  // held by another process, say: the value names it to the next clean-up
  }
  return settings.delete_value(sig_value_name(version));
}

// The installed feed's file and signature, with the log lines of every load (their
// "FeedUpdater::load" is the log's own name, which log readers match).
Result FeedStore::locate_installed(std::wstring& path, std::string& signature) const {
  const Result found = get_path(path);
  log_key_value(L"---WEBMOAT---FeedUpdater::load path", path);
  if (found != WEBMOAT_OK) return found;
  std::wstring wide_signature;
  const Result signed_ = get_sig(wide_signature);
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

Result FeedStore::check_sequence(const RegistryHandler& settings, const FeedStatement& statement,
                                 std::wstring& reason) const {
  std::wstring text;
  if (settings.read_text(kSequenceValue, text) != WEBMOAT_OK) return WEBMOAT_OK;  // nothing signed installed yet
  InstalledSequence installed;
  if (!parse_sequence_text(text, installed)) {
    log_key_value(L"---WEBMOAT---FeedUpdater ignoring a \"sequence\" value it did not write", text);
    return WEBMOAT_OK;
  }
  if (statement.sequence > installed.sequence) return WEBMOAT_OK;
  const std::wstring number = std::to_wstring(statement.sequence);
  const std::wstring highest = std::to_wstring(installed.sequence);
  if (statement.sequence < installed.sequence) {
    reason = L"rollback: sequence " + number + L" < " + highest + L", installed with version \"" + installed.version +
             L"\"";
    return WEBMOAT_ERROR_DATA;
  }
  if (same_version(statement.version, installed.version) && hex_of(statement.sha256) == installed.sha256) {
    return WEBMOAT_OK;  // the same version again, as installed before
  }
  reason = L"rollback: sequence " + number + L" = " + highest + L", which version \"" + installed.version +
           L"\" took with another text or name";
  return WEBMOAT_ERROR_DATA;
}

Result FeedStore::install(const RegistryHandler& settings, DownloadInfo& info, const FeedStatement* verified,
                          const SYSTEMTIME& now) const {
  const std::wstring target = make_path(info.version, true);
  FileFailure failure = FileFailure::kNone;
  if (rename_file(info.new_file, target, &failure) != WEBMOAT_OK) {
    log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...could not move the new file into place", target);
    return failure == FileFailure::kInUse ? WEBMOAT_ERROR_STREAM : WEBMOAT_ERROR_FILE;
  }
  info.placed = true;
  log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...storing sig: ", info.sig);
  if (settings.write_text(sig_value_name(info.version), info.sig) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  // Before "version": the sequence never stays below an installed signed version.
  if (verified && settings.write_text(kSequenceValue, sequence_text(*verified)) != WEBMOAT_OK) {
    return WEBMOAT_ERROR_REGISTRY;
  }
  log_key_value(L"---WEBMOAT---FeedUpdater::update - update: ...updating current version: ", info.version);
  if (settings.write_text(L"version", info.version) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;

  // The new version is installed; what follows is clean-up whose failures do not count.
  log_message(L"---WEBMOAT---FeedUpdater::update...update successful");
  log_message(L"---WEBMOAT---FeedUpdater::update ...deleting old version");
  delete_obsolete_feed(info.current_version);
  log_message(L"---WEBMOAT---FeedUpdater::update ...saving last update time");
  settings.write_time(L"lastUpdate", now);
  log_message(L"---WEBMOAT---FeedUpdater::update ...marking previous version as obsolete");
  if (!info.current_version.empty()) settings.write_text(L"obsolete", info.current_version);
  delete_unnamed_files(settings);
  log_message(L"---WEBMOAT---FeedUpdater::update ...done");
  return WEBMOAT_OK;
}

void FeedStore::delete_unnamed_files(const RegistryHandler& settings) const {
  const std::wstring folder = make_path(std::wstring(), false);
  if (folder.empty()) return;
  // Each version that a value names, by the name of its feed file.
  std::vector<std::wstring> named;
  std::vector<std::wstring> values;
  settings.value_names(values);
  for (const std::wstring& value : values) {
    if (!ends_with(value, kSigSuffix) || value.size() == kSigSuffix.size()) continue;
    named.push_back(L"l_" + value.substr(0, value.size() - kSigSuffix.size()) + L".db");
  }
  for (const wchar_t* name : {L"version", L"obsolete"}) {
    std::wstring version;
    if (read_version(settings, name, version) == WEBMOAT_OK) named.push_back(L"l_" + version + L".db");
  }
  const auto is_named = [&](const std::wstring& file) {
    return std::any_of(named.begin(), named.end(), [&](const std::wstring& n) { return same_version(n, file); });
  };
  std::vector<FolderFile> files;
  if (!list_files(folder, files)) return;
  for (const FolderFile& file : files) {
    if (ends_with(file.name, kPatchSuffix) || is_named(file.name)) continue;
    if (ends_with(file.name, kDownloadSuffix) && download_in_flight(file)) continue;
    log_key_value(L"FeedUpdater::delete_obsolete_feed() deleting a file that nothing names: ", file.name);
    delete_file(folder + L"\\" + file.name);
  }
}

}  // namespace webmoat
