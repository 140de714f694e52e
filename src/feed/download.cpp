// The conversation with the feed server: one POST that asks for a newer feed, and
// when the answer is a redirect, one GET that stores the full feed or patch.
#include "feed/download.h"

#include <cstdint>
#include <vector>

#include "core/files.h"
#include "core/folders.h"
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


// A download that broke off keeps what arrived, so that the next update goes on from
// there when the same version is offered from the same place: at most one such body,
// "l_partial.download" in the feed folder, beside "l_partial.offer.download", which
// names its offer, one field a line (UTF-16): the version, a tag of the URL it came
// from (md5_hex16: the URL itself may carry a token), the server's validator of the
// body and the body's whole size. Only an update reads or writes them, under the update
// locks, and an install's clean-up deletes both (they end in ".download" and name no
// process). The body still has to prove itself: the read-back decodes it whole, and a
// statement's digest covers its text.
constexpr wchar_t kPartialName[] = L"l_partial.download";
constexpr wchar_t kOfferName[] = L"l_partial.offer.download";
constexpr std::uint64_t kMaxOfferBytes = 16384;

struct PartialOffer {
  std::wstring version;
  std::wstring url_tag;
  std::wstring validator;
  std::uint64_t size = 0;
};

std::wstring folder_of(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

Result write_offer(const std::wstring& path, const PartialOffer& offer) {
  const std::wstring text =
      offer.version + L"\n" + offer.url_tag + L"\n" + offer.validator + L"\n" + std::to_wstring(offer.size) + L"\n";
  File file;
  if (const Result created = file.create_to_write(path); created != WEBMOAT_OK) return created;
  return file.write(text.data(), text.size() * sizeof(wchar_t));
}

// The offer a kept body belongs to: false when there is none, or it cannot be read.
bool read_offer(const std::wstring& path, PartialOffer& offer) {
  File file;
  std::uint64_t bytes = 0;
  if (file.open_to_read(path) != WEBMOAT_OK || file.size(bytes) != WEBMOAT_OK || bytes > kMaxOfferBytes ||
      bytes % sizeof(wchar_t) != 0) {
    return false;
  }
  std::wstring text(static_cast<std::size_t>(bytes / sizeof(wchar_t)), L'\0');
  std::size_t got = 0;
  if (file.read(text.data(), static_cast<std::size_t>(bytes), got) != WEBMOAT_OK || got != bytes) return false;
  std::vector<std::wstring> fields;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) return false;
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (fields.size() != 4 || fields[3].empty() || fields[3].size() > 19) return false;
  std::uint64_t size = 0;
  for (const wchar_t c : fields[3]) {
    if (c < L'0' || c > L'9') return false;
    size = size * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  offer = PartialOffer{fields[0], fields[1], fields[2], size};
  return true;
}

// Where the kept body of `offer` goes on from: false when nothing of that offer is kept.
bool resume_point(const std::wstring& partial, const std::wstring& offer_path, const PartialOffer& offer,
                  PartialOffer& kept, ResumePoint& point) {
  File body;
  std::uint64_t held = 0;
  if (!read_offer(offer_path, kept) || !same_version(kept.version, offer.version) || kept.url_tag != offer.url_tag ||
      kept.validator.empty() || body.open_to_read(partial) != WEBMOAT_OK || body.size(held) != WEBMOAT_OK ||
      held == 0 || held >= kept.size) {
    return false;
  }
  point.offset = held;
  point.validator = kept.validator;
  return true;
}

// The body of the offer at `location`, saved whole at `own`: 0, or what the download
// answered. A body that broke off, or stalled, with a validator to resume it by, is
// kept for the next update (a body cut short answers 5, as its read-back would).
Result fetch_body(HttpClient& client, const std::wstring& location, const DownloadInfo& info,
                  const std::wstring& own) {
  const std::wstring folder = folder_of(own);
  const std::wstring partial = folder + L"\\" + kPartialName;
  const std::wstring offer_path = folder + L"\\" + kOfferName;
  const PartialOffer offer{info.version, md5_hex16(location), std::wstring(), 0};
  PartialOffer kept;
  ResumePoint point;
  const bool resuming = resume_point(partial, offer_path, offer, kept, point);
  delete_file(offer_path);  // it names the kept body only while no download writes it
  if (!resuming) delete_file(partial);
  if (resuming) log_key_value(L"---WEBMOAT---FeedUpdater::download_feed resuming the download of version", info.version);
  BodyReport report;
  const Result downloaded = client.download_to_file(location, partial, resuming ? &point : nullptr, &report);
  const bool whole = report.size == 0 || report.have == report.size;
  if (downloaded == WEBMOAT_OK && whole) {
    FileFailure failure = FileFailure::kNone;
    if (rename_file(partial, own, &failure) == WEBMOAT_OK) return WEBMOAT_OK;
    delete_file(partial);
    return failure == FileFailure::kInUse ? WEBMOAT_ERROR_STREAM : WEBMOAT_ERROR_FILE;
  }
  PartialOffer next = offer;
  bool keep = false;
  if (downloaded != WEBMOAT_ERROR_FILE && report.have > 0 && !whole && !report.validator.empty()) {
    next.validator = report.validator;
    next.size = report.size;
    keep = true;
  } else if (resuming && !report.answered) {
    next = kept;  // the answer never reached the file: what it held stays good
    keep = true;
  }
  if (keep && write_offer(offer_path, next) == WEBMOAT_OK) {
    log_key_value(L"---WEBMOAT---FeedUpdater::download_feed keeping the part downloaded, bytes",
                  std::to_wstring(report.have != 0 ? report.have : point.offset) + L" of " + std::to_wstring(next.size));
  } else {
    delete_file(offer_path);
    delete_file(partial);
  }
  return downloaded == WEBMOAT_OK ? WEBMOAT_ERROR_DATA : downloaded;
}

}  // namespace

Result download_feed(const FeedStore& store, const std::wstring& update_url, bool server_interval,
                     DownloadInfo& info, const OfferCheck& vet) {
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
  if (vet) {
    if (const Result vetted = vet(info); vetted != WEBMOAT_OK) return vetted;
  }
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
  if (const Result downloaded = fetch_body(client, location, info, own); downloaded != WEBMOAT_OK) return downloaded;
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
