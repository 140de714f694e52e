#include "service/feed_manager.h"

#include <atomic>

#include "classify/classify.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/product.h"
#include "feed/feed_settings.h"

namespace webmoat {
namespace {

constexpr int kBackgroundReloads = 10;
constexpr DWORD kBackgroundReloadPauseMs = 200;

}  // namespace

// One operation of the manager on a thread of its own, reported to the host's
// callback (when there is one) on that thread before it ends.
class FeedManager::AsyncCall : public Thread {
 public:
  AsyncCall(FeedManager& manager, CompletionCallback callback, void* user_data)
      : manager_(manager), callback_(callback), user_data_(user_data) {}
  ~AsyncCall() override { stop(); }

 protected:
  virtual Result operation(FeedManager& manager) = 0;

 private:
  std::int32_t run() final {
    const Result result = operation(manager_);
    if (callback_) callback_(result, user_data_);
    return result;
  }

  FeedManager& manager_;
  CompletionCallback callback_;
  void* user_data_;
};

class FeedManager::AsyncInit final : public AsyncCall {
 public:
  using AsyncCall::AsyncCall;

 private:
  Result operation(FeedManager& manager) override { return manager.init(); }
};

class FeedManager::AsyncUpdate final : public AsyncCall {
 public:
  using AsyncCall::AsyncCall;

 private:
  Result operation(FeedManager& manager) override { return manager.wait_for_other_update(); }
};

namespace {
std::atomic<FeedManager*> g_instance{nullptr};
}  // namespace

FeedManager& FeedManager::instance() {
  // Thread-safe first construction. Never destroyed by the runtime: unload() decides.
  static FeedManager* manager = g_instance = new FeedManager();
  return *manager;
}

bool FeedManager::stop_running_threads() {
  bool stopped = false;
  for (Slot* slot : {&background_init_, &background_update_}) {
    Thread* object = slot->object.get();
    // The thread that gives the last module reference back runs this teardown itself.
    if (object && object->has_thread() && GetThreadId(object->handle()) != GetCurrentThreadId() &&
        !object->wait(0)) {
      TerminateThread(object->handle(), 1);
      WaitForSingleObject(object->handle(), INFINITE);
      stopped = true;
    }
  }
  return stopped;
}

void FeedManager::unload(bool process_exiting) noexcept {
  FeedManager* manager = g_instance.exchange(nullptr);
  if (!manager || process_exiting) return;
  if (!manager->stop_running_threads()) delete manager;
}

FeedManager::FeedManager() { update_lock_.set_name(update_lock_name()); }

FeedUpdater* FeedManager::updater_if_initialised() {
  LockGuard guard(state_lock_);
  return initialised_ ? feed_updater_.get() : nullptr;
}

Result FeedManager::init() {
  log_message(L"---WEBMOAT---FeedManager::init()");
  FeedUpdater* updater = nullptr;
  {
    LockGuard guard(state_lock_);
    if (!initialised_) {
      log_message(L"---WEBMOAT---FeedManager::init() - not initialized");
      const std::wstring path = GetRegPath();
      log_key_value(L"---WEBMOAT---FeedManager::init() - RegPath", path);
      // The URL, then the interval setting, from one open of the key.
      FeedSettings settings;
      const bool opened = settings.open(path, FeedSettings::Access::read) == WEBMOAT_OK;
      std::wstring url = opened ? settings.update_url() : std::wstring();
      const bool server_interval = !opened || settings.server_interval();
      feed_updater_ = std::make_unique<FeedUpdater>(path, std::move(url), server_interval);
      initialised_ = true;
    }
    updater = feed_updater_.get();  // never replaced once created
  }
  const FeedStore store = updater->store();
  const Result result = store.load(database_);
  refresh_status(store, nullptr);
  return result;
}

Result FeedManager::init_async(CompletionCallback callback, void* user_data) {
  LockGuard guard(state_lock_);
  if (Slot& slot = background_init_; slot.object) {
    if (!slot.object->has_thread() || !slot.object->wait(0)) return WEBMOAT_ERROR_INIT_RUNNING;
    slot.object.reset();
  }
  log_message(L"---WEBMOAT---FeedManager::init_async launching async init thread");
  background_init_.object = std::make_unique<AsyncInit>(*this, callback, user_data);
  ++background_init_.generation;
  return background_init_.object->start() == WEBMOAT_OK ? WEBMOAT_OK : WEBMOAT_ERROR_GENERAL;
}

Result FeedManager::update_async(CompletionCallback callback, void* user_data) {
  if (!updater_if_initialised()) return WEBMOAT_ERROR_NOT_INITIALIZED;
  reap_finished_update();
  LockGuard guard(state_lock_);
  if (background_update_.object) return WEBMOAT_ERROR_BUSY;
  background_update_.object = std::make_unique<AsyncUpdate>(*this, callback, user_data);
  ++background_update_.generation;
  update_slot_used_.store(true, std::memory_order_release);
  return background_update_.object->start() == WEBMOAT_OK ? WEBMOAT_OK : WEBMOAT_ERROR_GENERAL;
}

Result FeedManager::wait_init() { return wait_slot(background_init_); }
Result FeedManager::wait_update() { return wait_slot(background_update_); }

// Waits on a duplicate of the thread handle with the state lock released, so that the
// thread (which takes the lock briefly) and other callers are never blocked by the wait.
Result FeedManager::wait_slot(Slot& slot) {
  UniqueHandle thread;
  std::uint64_t generation = 0;
  {
    LockGuard guard(state_lock_);
    if (!slot.object) return WEBMOAT_OK;
    if (!slot.object->has_thread()) return WEBMOAT_ERROR_GENERAL;
    // A callback that waits for its own thread would wait forever.
    if (GetThreadId(slot.object->handle()) == GetCurrentThreadId()) return WEBMOAT_ERROR_GENERAL;
    if (!DuplicateHandle(GetCurrentProcess(), slot.object->handle(), GetCurrentProcess(), thread.put(), SYNCHRONIZE,
                         FALSE, 0))
      return WEBMOAT_ERROR_GENERAL;
    generation = slot.generation;
  }
  if (WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0) return WEBMOAT_ERROR_GENERAL;
  LockGuard guard(state_lock_);
  if (slot.object && slot.generation == generation) slot.object.reset();
  update_slot_used_.store(static_cast<bool>(background_update_.object), std::memory_order_release);
  return WEBMOAT_OK;
}

Result FeedManager::classify(std::wstring_view url, std::int32_t* verdict) {
  reap_finished_update();
  return classify_url(url, database_, verdict);
}

void FeedManager::reap_finished_update() {
  // Every classification calls this: without a background update it takes no lock.
  if (!update_slot_used_.load(std::memory_order_acquire)) return;
  LockGuard guard(state_lock_);
  Thread* object = background_update_.object.get();
  if (object && object->has_thread() && object->wait(0)) background_update_.object.reset();
  update_slot_used_.store(static_cast<bool>(background_update_.object), std::memory_order_release);
}

// Both locks without waiting: the design's name first, as every copy of the library takes
// it, then the feed folder's. Busy when either is held elsewhere.
Result FeedManager::take_update_lock(LockRelease& held, LockRelease& folder_held, const FeedStore& store) {
  {
    LockGuard guard(state_lock_);
    if (!update_lock_.is_open() && update_lock_.open() != WEBMOAT_OK) return WEBMOAT_ERROR_GENERAL;
  }
  held = update_lock_.acquire_if_free();
  if (held) {
    // Every session of the user shares the folder: the global namespace, or the
    // session's when a global object of that name cannot be had.
    const std::wstring folder = store.make_path(FeedStore::PathTo::folder);
    const std::wstring global = folder_lock_name(L"Global\\", folder);
    if (global.empty()) return WEBMOAT_ERROR_GENERAL;
    folder_lock_.set_name(global);
    if (folder_lock_.open() != WEBMOAT_OK) {
      folder_lock_.set_name(folder_lock_name(L"Local\\", folder));
      if (folder_lock_.open() != WEBMOAT_OK) return WEBMOAT_ERROR_GENERAL;
    }
    folder_held = folder_lock_.acquire_if_free();
    if (!folder_held) held.release();
  }
  if (!held) {
    log_message(L"---WEBMOAT---FeedManager::update could not get update lock, update going on elsewhere");
    return WEBMOAT_ERROR_BUSY;
  }
  return WEBMOAT_OK;
}

Result FeedManager::reload_after_background_update(FeedUpdater& updater) {
  Result result = WEBMOAT_ERROR_GENERAL;
  for (int attempt = 0; attempt < kBackgroundReloads; ++attempt) {
    Sleep(kBackgroundReloadPauseMs);
    result = updater.store().load(database_);
    if (result == WEBMOAT_OK) break;
  }
  return result;
}

Result FeedManager::wait_for_other_update() {
  FeedUpdater* updater = updater_if_initialised();
  if (!updater) return WEBMOAT_ERROR_NOT_INITIALIZED;
  Result result = updater->wait_for_other_update();
  if (result == WEBMOAT_OK) result = reload_after_background_update(*updater);
  refresh_status(updater->store(), nullptr);
  return result;
}

Result FeedManager::update() {
  FeedUpdater* updater = updater_if_initialised();
  if (!updater) return WEBMOAT_ERROR_NOT_INITIALIZED;
  const FeedStore store = updater->store();  // one feed folder for the locks, the load and the update
  LockRelease held;
  LockRelease folder_held;  // released first
  if (const Result locked = take_update_lock(held, folder_held, store); locked != WEBMOAT_OK) return locked;
  LoadedFeed loaded;
  store.load(database_, &loaded);  // picks up a feed another process may have stored
  const UpdateOutcome outcome = updater->update(store, &loaded);
  const Result result =
      outcome.result != WEBMOAT_OK ? outcome.result : store.put_in_place(database_, outcome.table.get(), loaded);
  refresh_status(store, &outcome);
  return result;
}

void FeedManager::refresh_status(const FeedStore& store, const UpdateOutcome* outcome) noexcept {
  try {
    InstalledState installed;
    const bool described = store.describe_installed(installed) == WEBMOAT_OK;
    const auto seconds = [](const std::optional<SYSTEMTIME>& time) {
      return time ? utc_seconds_of_local(*time) : std::int64_t{0};
    };
    LockGuard guard(status_lock_);
    status_.initialised = true;
    status_.table_loaded = database_.loaded();
    status_.entries = database_.entries();
    if (described) {
      status_.installed_version = installed.version;
      status_.sequence = installed.sequence;
      status_.is_signed = installed.is_signed;
      status_.last_update = seconds(installed.last_update);
      status_.last_confirmed = seconds(installed.last_confirmed);
      status_.next_update = seconds(installed.next_update);
    }
    if (outcome) {
      status_.last_kind = outcome->kind;
      status_.last_result = outcome->result;
      status_.last_cause = outcome->cause;
      status_.offered_version = outcome->offered;
      status_.previous_version = outcome->previous;
    }
  } catch (...) {
    // No memory for a copy: the snapshot before stays, which a later refresh mends.
  }
}

FeedStatus FeedManager::status() const {
  LockGuard guard(status_lock_);
  return status_;
}

std::wstring FeedManager::GetRegPath() const {
  const std::wstring name = installed_product_name();
  // "diffault" is the log's own text, which log readers match: not a typo to correct.
  if (name.empty()) log_message(L"---WEBMOAT---FeedManager::GetRegPath take diffault");
  const std::wstring path = settings_path_of(product_or_default(name));
  log_key_value(L"---WEBMOAT---FeedManager::GetRegPath", path);
  return path;
}

std::wstring FeedManager::get_update_url() const {
  FeedSettings settings;
  if (settings.open(GetRegPath(), FeedSettings::Access::read) != WEBMOAT_OK) return std::wstring();
  return settings.update_url();
}

bool FeedManager::server_interval_supported() const {
  FeedSettings settings;
  if (settings.open(GetRegPath(), FeedSettings::Access::read) != WEBMOAT_OK) return true;
  return settings.server_interval();
}

Result FeedManager::set_update_interval_support(bool supported) {
  FeedSettings settings;
  if (settings.open(GetRegPath(), FeedSettings::Access::write) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  return settings.write_server_interval(supported);
}

Result FeedManager::set_feed_server_url(std::wstring url) {
  if (FeedUpdater* updater = updater_if_initialised()) updater->set_update_url(url);
  FeedSettings settings;
  if (settings.open(GetRegPath(), FeedSettings::Access::write) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;
  return settings.write_update_url(url);
}

}  // namespace webmoat
