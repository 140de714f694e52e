// The public keys of the build setting WEBMOAT_FEED_PUBLIC_KEY.
#include "feed/statement_check.h"
#include "webmoat_feed_keys.h"

namespace webmoat {

FeedKeys built_in_feed_keys() { return FeedKeys{build::kFeedPublicKeys.data(), build::kFeedPublicKeys.size()}; }

}  // namespace webmoat
