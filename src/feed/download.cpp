// The conversation with the feed server: one POST that asks for a newer feed, and
// when the answer is a redirect, one GET that stores the full feed or patch.
#include "feed/download.h"

#include "core/files.h"
#include "core/log.h"
#include "net/http_client.h"

namespace webmoat {
namespace {

constexpr wchar_t kUserAgent[] = L"Qora Webmoat";
constexpr wchar_t kFormatHeader[] = L"X-QORA-Webmoat-Format";
constexpr wchar_t kVersionHeader[] = L"X-QORA-Webmoat-Version";
constexpr wchar_t kIntervalHeader[] = L"X-QORA-Webmoat-Interval";
constexpr wchar_t kIncrementalHeader[] = L"X-QORA-Webmoat-Incremental";
constexpr wchar_t kSupportsPatchesHeader[] = L"X-QORA-Webmoat-Supports-Patches";
constexpr int kFeedFormat = 1;
constexpr int kStatusCurrent = 200;
constexpr int kStatusNewer = 302;

// The version of a 302 answer: 0, or 6 when it is missing or must not be used.
Result read_offered_version(HttpClient& client, DownloadInfo& info) {
  if (client.query_custom_header(kVersionHeader, info.version) != WEBMOAT_OK) return WEBMOAT_ERROR_HTTP_RESPONSE;
  if (!is_safe_version_text(info.version)) {
    log_key_value(L"---WEBMOAT---FeedUpdater::download_feed refusing version text", info.version);
    info.version.clear();
    return WEBMOAT_ERROR_HTTP_RESPONSE;
  }
  if (same_version(info.version, info.current_version)) {
    // Downloading over the installed file would destroy it if the download then failed.
    log_key_value(L"---WEBMOAT---FeedUpdater::download_feed refusing the installed version", info.version);
    return WEBMOAT_ERROR_HTTP_RESPONSE;
  }
  return WEBMOAT_OK;
}

// The statement of a 302 answer, when it carries one: 0 (also when it carries none), or
// 5 when it is there but too long or not a statement, before anything is downloaded.
Result read_offered_statement(HttpClient& client, DownloadInfo& info) {
  std::wstring header;
  if (client.query_custom_header(kStatementHeader, header) != WEBMOAT_OK) return WEBMOAT_OK;
  FeedStatement statement;
  if (const Status parsed = parse_feed_statement(header, statement); !parsed) {
    log_key_value(L"---WEBMOAT---FeedUpdater::download_feed refusing the statement of the offer",
                  std::wstring(parsed.reason()) + L" (" + std::to_wstring(header.size()) + L" characters)");
    return parsed.code();
  }
  info.sig = std::move(header);
  info.statement = std::move(statement);
  return WEBMOAT_OK;
}

}  // namespace

Result download_feed(const FeedStore& store, const std::wstring& update_url, bool server_interval,
                     DownloadInfo& info) {
  // Opening (and creating) the key first makes unreachable settings fail the exchange
  // with 7 before any request, with the log lines of that open.
  FeedSettings settings;
  if (store.open_settings(settings, FeedSettings::Access::write) != WEBMOAT_OK) return WEBMOAT_ERROR_REGISTRY;

  HttpClient client;
  client.open(kUserAgent);
  client.set_bounds(info.timeout_ms, info.deadline);
  client.add_header(kFormatHeader, std::to_wstring(kFeedFormat));
  client.add_header(kSupportsPatchesHeader, L"Yes");
  if (store.get_current_version(settings, info.current_version) == WEBMOAT_OK)
    client.add_header(kVersionHeader, info.current_version);

  int status = 0;
  std::wstring location;
  if (const Result sent = client.post(update_url, status, location); sent != WEBMOAT_OK) return sent;
  if (status != kStatusCurrent && status != kStatusNewer) {
    log_key_int(L"---WEBMOAT---FeedUpdater::download_feed HTTP response error: ", status);
    return WEBMOAT_ERROR_HTTP_RESPONSE;
  }
  if (server_interval && client.query_custom_header(kIntervalHeader, info.interval) != WEBMOAT_OK) {
    return WEBMOAT_ERROR_HTTP_RESPONSE;
  }
  if (status == kStatusCurrent) {
    info.up_to_date = true;
    return WEBMOAT_OK;
  }
  info.up_to_date = false;
  if (const Result offered = read_offered_version(client, info); offered != WEBMOAT_OK) return offered;
  if (const Result stated = read_offered_statement(client, info); stated != WEBMOAT_OK) return stated;
  if (is_downgrade(update_url, location)) {
    log_key_url(L"---WEBMOAT---FeedUpdater::download_feed refusing a Location from https to http", location);
    return WEBMOAT_ERROR_HTTP_RESPONSE;
  }

  std::wstring ignored;
  info.incremental = client.query_custom_header(kIncrementalHeader, ignored) == WEBMOAT_OK;
  const std::wstring target = info.incremental ? store.patch_path(info.current_version, info.version)
                                               : store.make_path(FeedStore::PathTo::version_file, info.version);
  if (target.empty()) return WEBMOAT_ERROR_FILE;
  // Never onto a file that another update may have installed or be reading: to this
  // process's own name, which only a rename under the update locks gives the real one.
  const std::wstring own = FeedStore::own_download_path(target);
  if (const Result downloaded = client.download_to_file(location, own); downloaded != WEBMOAT_OK) {
    delete_file(own);
    return downloaded;
  }
  if (!info.incremental) {
    info.new_file = own;
    return WEBMOAT_OK;
  }
  FileFailure failure = FileFailure::kNone;
  if (rename_file(own, target, &failure) != WEBMOAT_OK) {
    delete_file(own);
    return failure == FileFailure::kInUse ? WEBMOAT_ERROR_STREAM : WEBMOAT_ERROR_FILE;
  }
  return WEBMOAT_OK;
}

}  // namespace webmoat
