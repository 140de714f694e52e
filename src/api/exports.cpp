// The exports: each logs its call, forwards to the service object and returns
// the code unchanged. None lets an exception out.
#define WEBMOAT_BUILDING_DLL
#include "api/webmoat.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "service/feed_manager.h"
#include "core/log.h"
#include "core/text.h"
#include "integration/hoverlens.h"

namespace webmoat {
namespace {

// The header's twelve codes and core/result.h's, each pair: a code renumbered on one side
// only would reach hosts as another failure. (12, WEBMOAT_ERROR_NOT_FOUND, never leaves
// the library.)
static_assert(::WEBMOAT_OK == WEBMOAT_OK && ::WEBMOAT_ERROR_GENERAL == WEBMOAT_ERROR_GENERAL &&
                  ::WEBMOAT_ERROR_HTTP_REQUEST == WEBMOAT_ERROR_HTTP_REQUEST &&
                  ::WEBMOAT_ERROR_FILE == WEBMOAT_ERROR_FILE && ::WEBMOAT_ERROR_STREAM == WEBMOAT_ERROR_STREAM &&
                  ::WEBMOAT_ERROR_DATA == WEBMOAT_ERROR_DATA &&
                  ::WEBMOAT_ERROR_HTTP_RESPONSE == WEBMOAT_ERROR_HTTP_RESPONSE &&
                  ::WEBMOAT_ERROR_REGISTRY == WEBMOAT_ERROR_REGISTRY &&
                  ::WEBMOAT_ERROR_NOT_INITIALIZED == WEBMOAT_ERROR_NOT_INITIALIZED &&
                  ::WEBMOAT_ERROR_BUSY == WEBMOAT_ERROR_BUSY &&
                  ::WEBMOAT_ERROR_INIT_RUNNING == WEBMOAT_ERROR_INIT_RUNNING &&
                  ::WEBMOAT_ERROR_INVALID_ARGUMENT == WEBMOAT_ERROR_INVALID_ARGUMENT,
              "the public result codes are the internal ones");

// Catches everything an operation could throw; `failure` is what the host then sees.
template <typename Operation>
std::int32_t guarded(std::int32_t failure, Operation operation) noexcept {
  try {
    return operation();
  } catch (...) {
    return failure;
  }
}

static_assert(sizeof(webmoat_status) == 2 * 4 + 5 * 8 + 4 * 4 + (64 * 3 + 160) * 2 &&
                  offsetof(webmoat_status, table_entries) == 8 &&
                  offsetof(webmoat_status, installed_version) == 64,
              "one layout for x86 and x64: no padding");

void copy_text(wchar_t* out, std::size_t capacity, const std::wstring& text) {
  const std::size_t count = std::min(text.size(), capacity - 1);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count), out);
  out[count] = L'\0';
}

int32_t outcome_code(UpdateKind kind) {
  switch (kind) {
    case UpdateKind::kNone: return WEBMOAT_OUTCOME_NONE;
    case UpdateKind::kInstalledFull: return WEBMOAT_OUTCOME_INSTALLED_FULL;
    case UpdateKind::kInstalledPatch: return WEBMOAT_OUTCOME_INSTALLED_PATCH;
    case UpdateKind::kCurrent: return WEBMOAT_OUTCOME_CURRENT;
    case UpdateKind::kRefused: return WEBMOAT_OUTCOME_REFUSED;
    case UpdateKind::kFailed: return WEBMOAT_OUTCOME_FAILED;
  }
  return WEBMOAT_OUTCOME_FAILED;
}

// The snapshot in the caller's structure, as far as its size reaches.
std::int32_t fill_status(webmoat_status* out) {
  if (out == nullptr || out->size < WEBMOAT_STATUS_MIN_SIZE) return WEBMOAT_ERROR_INVALID_ARGUMENT;
  const FeedStatus status = FeedManager::instance().status();
  webmoat_status filled{};
  filled.size = out->size;
  filled.table_loaded = status.table_loaded ? 1 : 0;
  filled.table_entries = status.entries;
  filled.sequence = status.sequence;
  filled.last_update = status.last_update;
  filled.last_confirmed = status.last_confirmed;
  filled.next_update = status.next_update;
  filled.is_signed = status.is_signed ? 1 : 0;
  filled.last_outcome = outcome_code(status.last_kind);
  filled.last_result = status.last_result;
  copy_text(filled.installed_version, 64, status.installed_version);
  copy_text(filled.offered_version, 64, status.offered_version);
  copy_text(filled.previous_version, 64, status.previous_version);
  copy_text(filled.last_cause, 160, status.last_cause);
  std::memcpy(out, &filled, std::min<std::size_t>(out->size, sizeof filled));
  return status.initialised ? WEBMOAT_OK : WEBMOAT_ERROR_NOT_INITIALIZED;
}

std::int32_t classify_logged(const wchar_t* key, std::wstring_view url, std::int32_t* verdict) {
  log_key_url(key, url);  // the log keeps 300 characters; the lookup sees all
  return FeedManager::instance().classify(url, verdict);
}

}  // namespace
}  // namespace webmoat

using webmoat::FeedManager;
using webmoat::guarded;
using webmoat::log_message;

extern "C" {

int32_t WEBMOAT_CALL qora_webmoat_init(void) {
  log_message(L"---WEBMOAT---qora_webmoat_init");
  return guarded(WEBMOAT_ERROR_GENERAL, [] { return FeedManager::instance().init(); });
}

int32_t WEBMOAT_CALL qora_webmoat_init_async(void* /*reserved*/, CompletionCallback callback, void* user_data) {
  log_message(L"---WEBMOAT---qora_webmoat_init_async");
  return guarded(WEBMOAT_ERROR_GENERAL, [&] { return FeedManager::instance().init_async(callback, user_data); });
}

int32_t WEBMOAT_CALL qora_webmoat_init_wait(void) {
  log_message(L"---WEBMOAT---qora_webmoat_init_wait");
  return guarded(WEBMOAT_ERROR_GENERAL, [] { return FeedManager::instance().wait_init(); });
}

int32_t WEBMOAT_CALL qora_webmoat_set_feed_server_url(const wchar_t* url) {
  log_message(L"---WEBMOAT---qora_webmoat_set_feed_server_url");
  guarded(WEBMOAT_ERROR_GENERAL, [&] { return FeedManager::instance().set_feed_server_url(url ? url : L""); });
  return WEBMOAT_OK;  // the outcome of the store is not reported
}

int32_t WEBMOAT_CALL qora_webmoat_update_interval_support(int32_t supported) {
  log_message(L"---WEBMOAT---qora_webmoat_update_interval_support");
  const bool enabled = (supported & 0xFF) != 0;  // only the low 8 bits are read
  return guarded(WEBMOAT_ERROR_REGISTRY,
                 [&] { return FeedManager::instance().set_update_interval_support(enabled); });
}

int32_t WEBMOAT_CALL qora_webmoat_classify(const wchar_t* url, int32_t* verdict) {
  return guarded(WEBMOAT_ERROR_GENERAL, [&] {
    return webmoat::classify_logged(L"---WEBMOAT---qora_webmoat_classify", url ? url : L"", verdict);
  });
}

int32_t WEBMOAT_CALL qora_webmoat_classify_mb(const char* url, int32_t* verdict) {
  // A URL that cannot be converted (no memory, a failing conversion) gives 1.
  return guarded(WEBMOAT_ERROR_GENERAL, [&] {
    return webmoat::classify_logged(L"---WEBMOAT---qora_webmoat_classify_mb", webmoat::to_wide(url ? url : ""),
                                    verdict);
  });
}

int32_t WEBMOAT_CALL qora_webmoat_urldb_update(void) {
  log_message(L"---WEBMOAT---qora_webmoat_urldb_update");
  return guarded(WEBMOAT_ERROR_GENERAL, [] { return FeedManager::instance().update(); });
}

int32_t WEBMOAT_CALL qora_webmoat_urldb_update_async(CompletionCallback callback, void* user_data) {
  log_message(L"---WEBMOAT---qora_webmoat_urldb_update_async");
  return guarded(WEBMOAT_ERROR_GENERAL, [&] { return FeedManager::instance().update_async(callback, user_data); });
}

int32_t WEBMOAT_CALL qora_webmoat_urldb_update_wait(void) {
  log_message(L"---WEBMOAT---qora_webmoat_urldb_update_wait");
  return guarded(WEBMOAT_ERROR_GENERAL, [] { return FeedManager::instance().wait_update(); });
}

int32_t WEBMOAT_CALL qora_webmoat_hoverlens_is_enabled(void) {
  log_message(L"---WEBMOAT---qora_webmoat_hoverlens_is_enabled");
  return webmoat::hoverlens_is_enabled();
}

const char* WEBMOAT_CALL qora_webmoat_version(void) { return WEBMOAT_VERSION_STRING; }

// Called from UI timers: no log line, which would cost a file open and write each time.
int32_t WEBMOAT_CALL qora_webmoat_status(webmoat_status* status) {
  return guarded(WEBMOAT_ERROR_GENERAL, [&] { return webmoat::fill_status(status); });
}

}  // extern "C"
