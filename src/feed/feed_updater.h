// FeedUpdater: the update procedure over the stored feed. It owns the settings path, the
// feed server's URL and whether the server sets the interval, makes the FeedStore of
// each operation, and runs an update as a list of steps (download.h, patching.h, the
// read-back, FeedStore::install, scheduling.h) that hands back the table it built.
// Created and owned by the feed manager, which runs update() under the system-wide
// update lock and puts the returned table in place. The settings path and
// server_interval never change after construction; update_url may be replaced by a host
// thread while an update reads it, so it sits behind its own small lock.
// wait_for_other_update() and store() may run on any thread.
#pragma once

#include <memory>
#include <string>

#include "core/lock.h"
#include "core/result.h"
#include "core/status.h"
#include "feed/download_info.h"
#include "feed/feed_store.h"
#include "feed/patching.h"
#include "feed/scheduling.h"
#include "feed/statement_check.h"

namespace webmoat {

class UrlDatabase;

// How a foreground update ended, as a status report tells it.
enum class UpdateKind { kNone, kInstalledFull, kInstalledPatch, kCurrent, kRefused, kFailed };

// What a foreground update ended with: its result code and, when it installed a new
// version, that version's table (null otherwise), for the caller to put in place; and
// for a status report, how it ended, the version offered and the one installed before,
// and for a refusal the cause its log line gives.
struct UpdateOutcome {
  Result result = WEBMOAT_OK;
  std::unique_ptr<UrlDatabase> table;
  UpdateKind kind = UpdateKind::kFailed;
  std::wstring offered;
  std::wstring previous;
  std::wstring cause;
};

class FeedUpdater {
 public:
  FeedUpdater(std::wstring registry_path, std::wstring update_url, bool server_interval);
  ~FeedUpdater();

  FeedUpdater(const FeedUpdater&) = delete;
  FeedUpdater& operator=(const FeedUpdater&) = delete;

  // The stored feed for one operation: its feed folder is worked out now, once.
  FeedStore store() const { return FeedStore(registry_path_); }

  // The next download uses the new URL.
  void set_update_url(const std::wstring& url);
  std::wstring update_url() const;

  // Asks the feed server and installs a newer feed: 0 or the code of the step that
  // failed, with the new version's table after an install. A patch applies to the text
  // of `loaded` (what a load of the installed feed found in place) instead of decoding
  // that file again. Never throws.
  UpdateOutcome update(const LoadedFeed* loaded = nullptr) noexcept;
  // The same over `store`, the one the caller's operation works with.
  UpdateOutcome update(const FeedStore& store, const LoadedFeed* loaded) noexcept;
  // Waits at most 10 s for another process (or thread) to install a new version, and
  // returns 0. Never throws.
  Result wait_for_other_update() const noexcept;

  // The steps by the names log readers and the tests know them, with this updater's
  // store, URL, interval setting and clock.
  Result download_feed(DownloadInfo& info) const;
  Result create_feed_from_patch(const DownloadInfo& info) const;
  // Does nothing at all when server_interval is false.
  Result setup_next_update(const DownloadInfo& info, Result result) const;

  void set_clock(LocalClock clock) { clock_ = clock; }
  // The public keys a statement must verify under: the built-in ones unless a test
  // gives others (their storage outlives the updater).
  void set_feed_keys(FeedKeys keys) { keys_ = keys; }

 private:
  UpdateOutcome update_in_foreground(const FeedStore& store, const LoadedFeed* loaded);
  UpdateOutcome fetch_and_install(const FeedStore& store, DownloadInfo& info, const FeedSettings& settings,
                                  const LoadedFeed* loaded);
  Status check_statement(const FeedStore& store, const DownloadInfo& info, const Sha256::Digest& text_sha256,
                         const FeedSettings& settings) const;
  Status check_offer(const FeedStore& store, const DownloadInfo& info, const FeedSettings& settings) const;
  Status refuse_version(const DownloadInfo& info, const Status& checked) const;
  void schedule_next_update(const FeedStore& store, const DownloadInfo& info, Result result) const;

  std::wstring registry_path_;
  std::wstring update_url_;  // guarded by url_lock_
  bool server_interval_;
  mutable Mutex url_lock_;
  LocalClock clock_ = system_local_time;
  FeedKeys keys_ = built_in_feed_keys();
};

}  // namespace webmoat
