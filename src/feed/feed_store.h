// FeedStore: the stored feed as one operation sees it. It owns the feed folder and its
// file names, the settings key's bookkeeping of the installed version (its "version"
// value and signature value, the "obsolete" mark and the clean-up of obsolete versions),
// and the load of the installed feed into a database. It holds the settings path and
// the feed folder, both worked out once when it is made (FeedUpdater::store() makes one
// for each operation), and never changes after; every method opens the settings key it
// needs afresh, so any thread may call any method at any time. The update steps
// (download.h, patching.h, scheduling.h) take it to name files and open the settings key.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/status.h"
#include "feed/download_info.h"
#include "feed/feed_settings.h"
#include "feed/feed_statement.h"
#include "feed/statement_check.h"

namespace webmoat {

class UrlDatabase;
class UrlTable;

// Whether two version texts name the same stored version. They become file names and
// registry value names, which both compare ordinally without regard to case: "V1" is
// the file and the signature value of "v1".
bool same_version(const std::wstring& a, const std::wstring& b);

// What a load found in place: the installed feed file and the digest of the bytes the
// database's table was built from. An update that patches the file's text checks that
// the file still holds those bytes; empty when the load put nothing in place.
struct LoadedFeed {
  std::wstring path;
  std::string digest;
};

// What the settings key says of the installed version, for a status report: times as
// stored (the local wall clock), each absent when never written.
struct InstalledState {
  std::wstring version;        // empty when none is installed
  std::uint64_t sequence = 0;  // its statement's sequence; 0 when it came with none
  bool is_signed = false;      // its statement carries a signature
  std::optional<SYSTEMTIME> last_update;     // "lastUpdate": the last install
  std::optional<SYSTEMTIME> last_confirmed;  // "lastConfirmed": the last exchange that found it the latest
  std::optional<SYSTEMTIME> next_update;     // "nextUpdate"
};

class FeedStore {
 public:
  // Works out the feed folder: the local application-data folder and the product's name.
  explicit FeedStore(std::wstring registry_path);

  // Opens (creating it when missing) the settings key: 0, or 7.
  Result open_settings(FeedSettings& settings, FeedSettings::Access access) const;

  // What make_path names: the feed folder, or the ".db" file of one version in it.
  enum class PathTo { folder, version_file };
  // The feed folder, or the path of `version`'s ".db" file. Empty when the local
  // application-data folder cannot be resolved: no path is then built at all, so nothing
  // lands in the current directory or a drive root.
  std::wstring make_path(PathTo what, const std::wstring& version = std::wstring()) const;
  // The path of the patch file from version `from` to version `to` (empty as above).
  std::wstring patch_path(const std::wstring& from, const std::wstring& to) const;
  // The name this process downloads or builds `final_path` under, beside it in the feed
  // folder: the final name + "." + the process id + ".download". Only this process ever
  // writes it, and it becomes `final_path` by a rename only under the update locks.
  static std::wstring own_download_path(const std::wstring& final_path);
  // Creates both levels of the feed folder: 0, or 3.
  Result make_feed_dir() const;
  // Whether the feed folder may be written and swept: false (with a log line) when it or
  // the product folder is reached through a link. Nothing is ever written, renamed or
  // deleted there then.
  bool may_write_feed_folder() const;

  // 0 and the installed version, or 7: from the settings key it opens, or from `settings`.
  Result get_current_version(std::wstring& version) const;
  Result get_current_version(const FeedSettings& settings, std::wstring& version) const;
  // What the settings key holds of the installed version: 0, or 7 when it cannot be read.
  Result describe_installed(InstalledState& state) const;
  // 0 and the installed version's feed file, or 4 when no version is recorded.
  Result get_path(std::wstring& path) const;
  // 0 and the signature text of the installed version, or 7.
  Result get_sig(std::wstring& signature) const;
  // Deletes the version's feed file, then its signature value: 0, 3 (the file is there
  // and stays, held by another process, say; so does the value, which names it to a
  // later update's clean-up) or 7 (registry).
  Result discard_version(const std::wstring& version) const;

  // Reads the installed feed and hands its text to the database: 0, or 1, 4, 5 or 7.
  // A table already built from the file's very bytes stays without a decode. A feed
  // that is missing or does not decode is discarded. With `loaded`, also says what is in
  // place after a 0. Never throws.
  Result load(UrlDatabase& database, LoadedFeed* loaded = nullptr) const noexcept;
  // After an update that returned 0: puts `built` (the new version's table) in place,
  // with the log lines and results of a load of the installed feed. Without `built`
  // nothing new was installed, and the table that the load before the update left in
  // place (`loaded`) stays; should there be none, the installed feed is loaded. Called
  // under the update lock. Never throws.
  Result put_in_place(UrlDatabase& database, UrlDatabase* built, const LoadedFeed& loaded) const noexcept;

  // The sequence rule of signed versions, against the highest sequence on record (with
  // its version and digest): "sequence", or the installed version's own stored
  // statement when that verifies under `keys` and names a higher one, so that a
  // "sequence" deleted or garbled by hand does not turn the rule off. 0 when `statement`
  // may be installed, its sequence higher, or equal for the same version and digest (a
  // client whose file was discarded may fetch that version again); else 5 with the
  // reason. Nothing on record yet: 0.
  Status check_sequence(const FeedSettings& settings, const FeedStatement& statement, FeedKeys keys) const;

  // Makes the version of `info`, whose file (info.new_file) has read back, the installed
  // one: renames that file to the version's feed file (0, or 3, or 4 when another opener
  // holds the target; info.placed says whether it moved), writes its signature value,
  // with `verified` (a statement whose signature verified under the key named
  // `verified_key`) its "sequenceKey" and "sequence", and "version"
  // (7 when one fails), then cleans up: deletes obsolete versions and the files of the
  // feed folder that nothing names, records "lastUpdate" as `now` and marks the version
  // installed before as "obsolete". `settings` is the open settings key of the update,
  // which runs under the update locks.
  Result install(const FeedSettings& settings, DownloadInfo& info, const FeedStatement* verified,
                 const std::wstring& verified_key, const SYSTEMTIME& now) const;

 private:
  // The feed folder, logging `default_message` when it is the default product's.
  std::wstring feed_folder(const wchar_t* default_message) const;
  // Reads "version" from `settings`, with the log line of get_current_version.
  Result read_installed_version(const FeedSettings& settings, std::wstring& version) const;
  // Opens `settings` and finds the installed version and its feed file: 0, or 4 when no
  // version is recorded or no folder is known. The log lines of get_path.
  Result find_installed(FeedSettings& settings, std::wstring& version, std::wstring& path) const;
  Result locate_installed(std::wstring& path, std::string& signature) const;
  Result load_file(const std::wstring& path, UrlDatabase& database, LoadedFeed* loaded) const;
  // Marks the installed feed unusable: its file, its signature value and "version" go.
  Result trash_current_version() const;
  // Deletes the file and signature value of the version named by "obsolete", and of
  // every version whose file an earlier clean-up could not delete: 0, 3 or 7. Neither
  // the installed version nor `previous` (the one becoming obsolete now) is touched. A
  // file that cannot be deleted for any reason but being gone keeps its signature
  // value, which names it to the next update's clean-up.
  Result delete_obsolete_feed(const std::wstring& previous) const;
  // The file, then the signature value, of one stored version: 0, 3 (the file stays,
  // and so does the value) or 7.
  Result delete_stored_version(const FeedSettings& settings, const std::wstring& version) const;
  // Deletes the files of the feed folder that no settings value names: not the feed file
  // of a version that has a signature value, nor a patch file (".update"), nor a download
  // of another process that still runs and began within the update deadline. What cannot
  // be deleted stays for the next update.
  void delete_unnamed_files(const FeedSettings& settings) const;

  std::wstring registry_path_;
  std::wstring local_;    // the local application-data folder; empty when unknown
  std::wstring product_;  // "Product Name"; empty for the default product
};

}  // namespace webmoat
