// Turning a downloaded patch into the new version's feed file, one step of an update.
// Called by the update procedure on its thread.
#pragma once

#include <string>
#include <vector>

#include "classify/url_table.h"
#include "core/result.h"
#include "filters/sha256.h"
#include "feed/download_info.h"
#include "feed/feed_store.h"

namespace webmoat {

// A feed file that create_feed_from_patch has just built, as written and as text.
struct PatchedFeed {
  std::vector<std::string> file;  // the file's bytes, in pieces
  std::vector<std::string> text;  // its database text, in pieces, unless `table` holds it
  // The table of that text, built while it was encoded (`built`), with its accepted lines;
  // when that failed, `text` is there to build it from.
  bool built = false;
  UrlTable table;
  std::size_t accepted = 0;
  // When the offer came with a statement: the SHA-256 of `text` (0), or 5 and why.
  Result sha256_result = WEBMOAT_ERROR_DATA;
  Sha256::Digest text_sha256{};
  std::wstring sha256_reason = L"the text was not hashed";
};

// Builds the new version's feed file from the downloaded patch, as info.new_file (the
// version's own feed file when that is empty): 0, 3, 4 (the patch or the installed file
// is held by another opener, or the installed file is not the one `loaded` says the
// table in place came from: rewritten since) or 5; 1 when a step failed for want of
// memory or of the platform's cryptography; a failure writes one log line that names
// its reason (which stage, check or call). With `written`, also hands back what it wrote
// and the text it encoded, and when `info` carries a statement, that text's SHA-256,
// taken while the text is encoded, and the text's table, built beside the encoding.
// The patch applies to the installed file's text, decoded again (the table in place
// keeps none).
Result create_feed_from_patch(const FeedStore& store, const DownloadInfo& info, PatchedFeed* written = nullptr,
                              const LoadedFeed* loaded = nullptr);

}  // namespace webmoat
