// The one service object behind the exports: the URL database, the feed updater, the
// system-wide update lock and the two background thread slots. It is the one place
// that knows both the feed and the database: it loads the installed feed into the
// database, runs a foreground update under the update lock and puts the table that the
// update hands back in place.
//
// Threads: any host thread may call anything; the background threads call init() and
// wait_for_other_update(). The members the host can race on (initialised flag, feed updater
// pointer, update lock's creation, the two slots) are guarded by `state_lock_`, a leaf
// lock: it is held only for those few reads and writes, never while loading, updating,
// waiting for a thread or calling a host callback. So it never nests with the database
// lock or the update lock, and a callback may call back into the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "classify/url_database.h"
#include "core/interprocess_mutex.h"
#include "core/lock.h"
#include "feed/feed_store.h"
#include "core/thread.h"
#include "feed/feed_updater.h"

namespace webmoat {

// What a status report gives: the table in place and what the settings key said of
// the installed version at this process's last load or update, and how the last
// foreground update of this process ended. Times in seconds since 1970 UTC, 0 when none.
struct FeedStatus {
  bool initialised = false;
  bool table_loaded = false;
  std::uint64_t entries = 0;
  std::wstring installed_version;
  std::uint64_t sequence = 0;
  bool is_signed = false;
  std::int64_t last_update = 0;
  std::int64_t last_confirmed = 0;
  std::int64_t next_update = 0;
  UpdateKind last_kind = UpdateKind::kNone;
  Result last_result = WEBMOAT_OK;
  std::wstring last_cause;
  std::wstring offered_version;
  std::wstring previous_version;
};

class FeedManager {
 public:
  // Created on first use, safely against concurrent first callers.
  static FeedManager& instance();
  // Module unload, from the entry routine under the loader lock. A background thread
  // holds a module reference until its last step (core/thread.h), so the module is
  // freed only once none works; the last one may run this teardown itself. The
  // instance is then destroyed in the order of ~FeedManager. Should a thread of the
  // library still run elsewhere, it is stopped (exit code 1) and, since it may have died
  // holding the heap's or the database's lock, nothing more is freed.
  // At process exit the system reclaims everything and nothing is done.
  static void unload(bool process_exiting) noexcept;

  FeedManager();
  // Teardown in this order: background initialisation object, background update object,
  // the update lock's handle, the feed updater, the database: the reverse of the member
  // order below.
  ~FeedManager() = default;
  FeedManager(const FeedManager&) = delete;
  FeedManager& operator=(const FeedManager&) = delete;

  Result init();
  Result init_async(CompletionCallback callback, void* user_data);
  Result wait_init();
  // A foreground update: under the update lock (9 when another process holds it),
  // loads the installed feed, updates it and puts the new table in place.
  Result update();
  // A background update: waits for another process to install a new version, then
  // loads the installed feed.
  Result wait_for_other_update();
  Result update_async(CompletionCallback callback, void* user_data);
  Result wait_update();
  void reap_finished_update();
  // A classification: reaps a finished background update, then classify_url over the
  // database. Any thread.
  Result classify(std::wstring_view url, std::int32_t* verdict);
  Result set_feed_server_url(std::wstring url);
  // The status as of the last load or update: no registry, no network, no wait on a load
  // or an update. Any thread.
  FeedStatus status() const;
  Result set_update_interval_support(bool supported);

  // The settings path. The name breaks this code's naming on purpose: it is the name
  // the log lines carry ("FeedManager::GetRegPath"), which log readers match.
  std::wstring GetRegPath() const;
  std::wstring get_update_url() const;
  bool server_interval_supported() const;

  UrlDatabase& database() { return database_; }

 private:
  class AsyncCall;
  class AsyncInit;
  class AsyncUpdate;

  // A background slot: the object and the generation it was stored under, so that a
  // waiter that let go of the state lock releases only the object it waited for.
  struct Slot {
    std::unique_ptr<Thread> object;
    std::uint64_t generation = 0;
  };

  FeedUpdater* updater_if_initialised();
  bool stop_running_threads();
  Result wait_slot(Slot& slot);
  Result take_update_lock(LockRelease& held, LockRelease& folder_held, const FeedStore& store);
  Result reload_after_background_update(FeedUpdater& updater);
  // Takes a new status snapshot after a load or an update; `outcome`, when given, is the
  // foreground update's.
  void refresh_status(const FeedStore& store, const UpdateOutcome* outcome) noexcept;

  Mutex state_lock_;  // first, so it outlives every thread that teardown stops
  UrlDatabase database_;
  std::unique_ptr<FeedUpdater> feed_updater_;
  bool initialised_ = false;
  InterprocessMutex update_lock_;
  // The second update lock, named from the feed folder itself: processes that spell
  // APPDATA differently, or run in other logon sessions of the user, share the folder
  // but not update_lock_'s name. Opened and taken only while update_lock_ is held.
  InterprocessMutex folder_lock_;
  Slot background_update_;
  Slot background_init_;
  std::atomic<bool> update_slot_used_{false};  // background_update_ holds an object
  mutable Mutex status_lock_;  // a leaf lock, held only to copy status_
  FeedStatus status_;
};

}  // namespace webmoat
