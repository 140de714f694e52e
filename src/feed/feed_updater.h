// The stored feed: where it lives, which version is installed, how it is read back,
// downloaded, patched, scheduled and replaced. Created and owned by the feed manager.
// registry_path and server_interval never change after construction; update_url is
// replaced only by set_update_url. The updater has no lock of its own: foreground
// updates run under the system-wide update lock, loads may run on any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "core/result.h"
#include "feed/download_info.h"

namespace webmoat {

// The name of the settings value that holds the signature of `version`.
std::wstring sig_value_name(const std::wstring& version);

// `time` plus `minutes`, as plain calendar arithmetic on the wall-clock reading.
SYSTEMTIME add_minutes(const SYSTEMTIME& time, std::uint32_t minutes);

// The local time of day; replaceable so that scheduling can be tested at a fixed date.
using LocalClock = SYSTEMTIME (*)();
SYSTEMTIME system_local_time();

class FeedUpdater {
 public:
  FeedUpdater(std::wstring registry_path, std::wstring update_url, bool server_interval);

  void set_update_url(const std::wstring& url) { update_url_ = url; }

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

  // Records when the next update is due after an update that ended with `result`:
  // 0, or 7 when the settings key cannot be opened or "nextUpdate" cannot be written.
  // Does nothing at all when server_interval is false.
  Result setup_next_update(const DownloadInfo& info, Result result) const;

  void set_clock(LocalClock clock) { clock_ = clock; }

  const std::wstring& registry_path() const { return registry_path_; }
  const std::wstring& update_url() const { return update_url_; }
  bool server_interval() const { return server_interval_; }

 private:
  std::wstring registry_path_;
  std::wstring update_url_;
  bool server_interval_;
  LocalClock clock_ = system_local_time;
};

}  // namespace webmoat
