// What one exchange with the feed server produced; one per foreground update.
#pragma once

#include <string>

namespace webmoat {

struct DownloadInfo {
  std::wstring version;          // "X-QORA-Webmoat-Version" of a 302 answer: the version offered
  std::wstring current_version;  // installed when the request was made; empty when none
  std::wstring sig;              // signature stored with the new version; nothing fills it
  std::wstring interval;         // "X-QORA-Webmoat-Interval" in hours, when server_interval is set
  bool up_to_date = false;       // the server answered 200
  bool incremental = false;      // "X-QORA-Webmoat-Incremental" was present: the download is a patch
};

}  // namespace webmoat
