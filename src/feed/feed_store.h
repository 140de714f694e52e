// FeedStore: the stored feed. It owns the feed folder and its file names, the settings
// key's bookkeeping of the installed version (its "version" value and signature value,
// the "obsolete" mark and the clean-up of obsolete versions), and the load of the
// installed feed into a database. It holds only the settings path, which never changes;
// every method opens what it needs afresh, so any thread may call any method at any
// time. Owned by the feed updater; the update steps (download.h, patching.h,
// scheduling.h) take it to name files and open the settings key.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "core/registry_handler.h"
#include "core/result.h"
#include "feed/download_info.h"
#include "feed/feed_statement.h"

namespace webmoat {

class UrlDatabase;
class UrlTable;

// The name of the settings value that holds the signature of `version`.
std::wstring sig_value_name(const std::wstring& version);

// Whether two version texts name the same stored version. They become file names and
// registry value names, which both compare ordinally without regard to case: "V1" is
// the file and the signature value of "v1".
bool same_version(const std::wstring& a, const std::wstring& b);

// Whether a version text may become part of a file name in the feed folder: one that
// could name another folder, a device or an alternate data stream is refused, whether
// a server offered it or the settings key holds it.
bool is_safe_version_text(const std::wstring& version);

// What a load found in place: the installed feed file and the digest of the bytes the
// database's table was built from. An update that patches the file's text checks that
// the file still holds those bytes; empty when the load put nothing in place.
struct LoadedFeed {
  std::wstring path;
  std::string digest;
};

class FeedStore {
 public:
  explicit FeedStore(std::wstring registry_path);

  // Opens (creating it when missing) the settings key: 0, or 7.
  Result open_settings(RegistryHandler& settings, RegistryHandler::Access access) const;

  // The feed folder, or with `with_file` the path of that version's ".db" file. Empty
  // when the local application-data folder cannot be resolved: no path is then built
  // at all, so nothing lands in the current directory or a drive root.
  std::wstring make_path(const std::wstring& version, bool with_file) const;
  // The path of the patch file from version `from` to version `to` (empty as above).
  std::wstring patch_path(const std::wstring& from, const std::wstring& to) const;
  // The name this process downloads or builds `final_path` under, beside it in the feed
  // folder: the final name + "." + the process id + ".download". Only this process ever
  // writes it, and it becomes `final_path` by a rename only under the update locks.
  static std::wstring own_download_path(const std::wstring& final_path);
  // Creates both levels of the feed folder: 0, or 3.
  Result make_feed_dir() const;

  // 0 and the installed version, or 7.
  Result get_current_version(std::wstring& version) const;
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

  // The sequence rule of signed versions, against "sequence" (the highest sequence
  // installed, with that version and digest): 0 when `statement` may be installed, its
  // sequence higher, or equal for the same version and digest (a client whose file was
  // discarded may fetch that version again); else 5 with the reason. Nothing recorded
  // yet (or a value this library did not write): 0.
  Result check_sequence(const RegistryHandler& settings, const FeedStatement& statement, std::wstring& reason) const;

  // Makes the version of `info`, whose file (info.new_file) has read back, the installed
  // one: renames that file to the version's feed file (0, or 3, or 4 when another opener
  // holds the target; info.placed says whether it moved), writes its signature value,
  // with `verified` (a statement whose signature verified) its "sequence", and "version"
  // (7 when one fails), then cleans up: deletes obsolete versions and the files of the
  // feed folder that nothing names, records "lastUpdate" as `now` and marks the version
  // installed before as "obsolete". `settings` is the open settings key of the update,
  // which runs under the update locks.
  Result install(const RegistryHandler& settings, DownloadInfo& info, const FeedStatement* verified,
                 const SYSTEMTIME& now) const;

 private:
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
  Result delete_stored_version(const RegistryHandler& settings, const std::wstring& version) const;
  // Deletes the files of the feed folder that no settings value names: not the feed file
  // of a version that has a signature value, nor a patch file (".update"), nor a download
  // of another process that still runs and began within the update deadline. What cannot
  // be deleted stays for the next update.
  void delete_unnamed_files(const RegistryHandler& settings) const;

  std::wstring registry_path_;
};

}  // namespace webmoat
