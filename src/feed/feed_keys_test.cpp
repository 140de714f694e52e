// The test keys that configuration makes for the test build (test keys A and B), for
// webmoat_keyed.dll only: a client built with two publisher keys.
#include "feed/statement_check.h"
#include "webmoat_test_feed_keys.h"

namespace webmoat {

FeedKeys built_in_feed_keys() {
  return FeedKeys{test_build::kFeedPublicKeys.data(), test_build::kFeedPublicKeys.size()};
}

}  // namespace webmoat
