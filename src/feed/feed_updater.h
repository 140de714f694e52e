// The stored feed: where it lives, which version is installed, how it is read back,
// downloaded, patched, scheduled and replaced. Created and owned by the feed manager.
// registry_path and server_interval never change after construction. update_url may be
// replaced by a host thread while an update reads it, so it sits behind its own small
// lock. Foreground updates run under the system-wide update lock; loads may run on any
// thread at any time.
//
// Where the methods live:
//   feed_updater.cpp  the constructor, the URL, load, update and its steps
//   feed_storage.cpp  the feed folder and file names, the version bookkeeping
//                     (current version, path, signature, discard, trash, obsolete)
//   download.cpp      download_feed: the exchange with the feed server
//   patching.cpp      create_feed_from_patch
//   scheduling.cpp    setup_next_update, add_minutes, the clock
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/lock.h"
#include "core/result.h"
#include "feed/download_info.h"

namespace webmoat {

class RegistryHandler;
class UrlDatabase;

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

// `time` plus `minutes`, as plain calendar arithmetic on the wall-clock reading.
SYSTEMTIME add_minutes(const SYSTEMTIME& time, std::uint32_t minutes);

// The local time of day; replaceable so that scheduling can be tested at a fixed date.
using LocalClock = SYSTEMTIME (*)();
SYSTEMTIME system_local_time();

class FeedUpdater {
 public:
  FeedUpdater(std::wstring registry_path, std::wstring update_url, bool server_interval);
  ~FeedUpdater();

  FeedUpdater(const FeedUpdater&) = delete;
  FeedUpdater& operator=(const FeedUpdater&) = delete;

  // The next download uses the new URL.
  void set_update_url(const std::wstring& url);
  std::wstring update_url() const;

  // Reads the installed feed and hands its text to the database: 0, or 1, 4, 5 or 7.
  // A feed that is missing or does not decode is discarded. Never throws.
  Result load(UrlDatabase& database);
  // Foreground (false): asks the feed server and installs a newer feed; 0 or the code
  // of the step that failed. A patch applies to the text of `loaded` when its table
  // came from the installed file, instead of decoding that file again.
  // Background (true): waits at most 10 s for another process (or thread) to install a
  // new version, and returns 0. Never throws.
  Result update(bool background, const UrlDatabase* loaded = nullptr);

  // The feed folder, or with `with_file` the path of that version's ".db" file. Empty
  // when the local application-data folder cannot be resolved: no path is then built
  // at all, so nothing lands in the current directory or a drive root.
  std::wstring make_path(const std::wstring& version, bool with_file) const;
  // The path of the patch file from version `from` to version `to` (empty as above).
  std::wstring make_path2(const std::wstring& from, const std::wstring& to) const;
  // Creates both levels of the feed folder: 0, or 3.
  Result make_feed_dir() const;

  // 0 and the installed version, or 7.
  Result get_current_version(std::wstring& version) const;
  // 0 and the installed version's feed file, or 4 when no version is recorded.
  Result get_path(std::wstring& path) const;
  // 0 and the signature text of the installed version, or 7.
  Result get_sig(std::wstring& signature) const;
  // Deletes the version's feed file and signature value: 0, 3 (file) or 7 (registry).
  Result discard_version(const std::wstring& version) const;

  // Marks the installed feed unusable: its file, its signature value and "version" go.
  Result trash_current_version() const;
  // Deletes the file and signature value of the version named by "obsolete", and of
  // every version whose file an earlier clean-up could not delete: 0, 3 or 7. Neither
  // the installed version nor `previous` (the one becoming obsolete now) is touched. A
  // file that cannot be deleted for any reason but being gone keeps its signature
  // value, which names it to the next update's clean-up.
  Result delete_obsolete_feed(const std::wstring& previous) const;

  // The exchange with the feed server: 0, 1, 2, 3, 6 or 7; fills `info`.
  Result download_feed(DownloadInfo& info) const;
  // A feed file this process has just built, as written and as text.
  struct MadeFeed {
    std::vector<std::string> file;  // the file's bytes, in pieces
    std::vector<std::string> text;  // its database text, in pieces
  };
  // Builds the new version's feed file from the downloaded patch: 0, 3 or 5. With
  // `made`, also hands back what it wrote and the text it encoded.
  Result create_feed_from_patch(const DownloadInfo& info, MadeFeed* made = nullptr,
                                const UrlDatabase* loaded = nullptr) const;

  // Records when the next update is due after an update that ended with `result`:
  // 0, or 7 when the settings key cannot be opened or "nextUpdate" cannot be written.
  // Does nothing at all when server_interval is false.
  Result setup_next_update(const DownloadInfo& info, Result result) const;

  void set_clock(LocalClock clock) { clock_ = clock; }

  const std::wstring& registry_path() const { return registry_path_; }
  bool server_interval() const { return server_interval_; }

 private:
  void wait_for_new_version() const;
  // The file, then the signature value, of one stored version: 0, 3 (the file stays,
  // and so does the value) or 7.
  Result delete_stored_version(const RegistryHandler& settings, const std::wstring& version) const;
  Result update_in_foreground(const UrlDatabase* loaded);
  Result fetch_and_install(DownloadInfo& info, const RegistryHandler& settings, const UrlDatabase* loaded);
  Result read_back(const std::wstring& path, const DownloadInfo& info, MadeFeed* made);
  std::unique_ptr<UrlDatabase> take_staged(const std::string& digest);

  std::wstring registry_path_;
  std::wstring update_url_;  // guarded by url_lock_
  bool server_interval_;
  mutable Mutex url_lock_;
  LocalClock clock_ = system_local_time;
  // The table of the version this process has just read back and installed, which
  // knows the digest of its file (UrlDatabase::loaded_from): the reload after the update
  // puts it in place instead of decoding the file again. Set by the update (under the
  // update lock), taken by a load of the file with that digest, dropped by the next
  // update.
  Mutex staged_lock_;
  std::unique_ptr<UrlDatabase> staged_;
};

}  // namespace webmoat
