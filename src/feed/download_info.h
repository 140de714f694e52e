// What one exchange with the feed server produced; one per foreground update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/network_bounds.h"
#include "feed/feed_statement.h"

namespace webmoat {

struct DownloadInfo {
  std::wstring version;          // "X-QORA-Webmoat-Version" of a 302 answer: the version offered
  std::wstring current_version;  // installed when the request was made; empty when none
  std::wstring sig;              // "X-QORA-Webmoat-Signature" of a 302 answer, stored with the new
                                 // version: the statement, base64; empty when absent
  std::optional<FeedStatement> statement;  // sig parsed; none when the answer carried no statement
  std::wstring interval;         // "X-QORA-Webmoat-Interval" in hours, when server_interval is set
  bool up_to_date = false;       // the server answered 200
  bool incremental = false;      // "X-QORA-Webmoat-Incremental" was present: the download is a patch
  std::uint32_t timeout_ms = network_bounds().timeout_ms;  // longest single wait on the server
  std::uint64_t deadline = UINT64_MAX;  // GetTickCount64() value at which the exchange gives up
  // The new version's feed file as downloaded or built, under this process's own name
  // (FeedStore::own_download_path); empty until there is one.
  std::wstring new_file;
  bool placed = false;  // new_file was renamed to the version's feed file
};

}  // namespace webmoat
