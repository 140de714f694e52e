// The exchange with the feed server, one step of an update: one POST that asks for a
// newer feed and, when the answer is a redirect, one GET that stores the full feed or
// patch in the feed folder. Called by the update procedure on its thread.
#pragma once

#include <functional>
#include <string>

#include "core/result.h"
#include "feed/download_info.h"
#include "feed/feed_store.h"

namespace webmoat {

// Asks `update_url` for a version newer than the installed one and stores what it
// offers: a full feed as info.new_file (this process's own name for it), a patch as
// its patch file. 0, 1, 2, 3, 4, 6 or 7; fills `info`; a failed download leaves no file. With `server_interval` the answer must carry
// the interval header.
// `vet`, when given, sees the offer once its answer is read and before anything is
// downloaded; whatever it answers but 0 ends the exchange with that code.
using OfferCheck = std::function<Result(const DownloadInfo& info)>;
Result download_feed(const FeedStore& store, const std::wstring& update_url, bool server_interval,
                     DownloadInfo& info, const OfferCheck& vet = nullptr);

}  // namespace webmoat
