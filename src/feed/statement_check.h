// The checks of a feed's statement against the version it came with: check_feed_statement
// decides whether an offered version, once its text has been read back, may be installed.
// The sequence number's policy (never lower than the highest installed) needs the
// settings and is the update's; the statement hands the number on.
#pragma once

#include <cstddef>
#include <string>

#include "core/status.h"
#include "feed/feed_statement.h"
#include "filters/sha256.h"
#include "filters/signature.h"

namespace webmoat {

// Public keys whose signatures a statement must carry; none in a build without keys.
struct FeedKeys {
  const P256PublicKey* keys = nullptr;
  std::size_t count = 0;
};

// A public key's name as the settings record it: its x coordinate, 64 lower-case hex digits.
std::wstring key_name(const P256PublicKey& key);
// The name of the key among `keys` that `statement`'s signature verifies under; empty
// when it is unsigned or verifies under none.
std::wstring signing_key_name(const FeedStatement& statement, FeedKeys keys);
// Whether `name` names one of `keys`.
bool names_one_of(const std::wstring& name, FeedKeys keys);

// The keys of the build setting WEBMOAT_FEED_PUBLIC_KEY (count 0 when it is empty).
// Defined in one of a pair of sources: feed_keys_built_in.cpp in webmoat.dll and the
// tests, feed_keys_test.cpp (the test keys made at configure time) in webmoat_keyed.dll.
FeedKeys built_in_feed_keys();

// `statement`: the parsed statement of the offer, null when the offer carried none.
// `offered_version`: the version the server offered; `text_digest`: the SHA-256 of the
// database text read back from the new file (downloaded whole or built from a patch).
// With no keys: an absent statement passes; a present one must name the offered version
// (compared as versions are: ordinal, ignoring case) and the digest. With keys: the
// statement must also be there, be signed, and verify under one of them.
// 0, or 5 with one line for the log as its reason.
Status check_feed_statement(const FeedStatement* statement, const std::wstring& offered_version,
                            const Sha256::Digest& text_digest, FeedKeys keys);
// The same checks but the digest's, for an offer whose text has not come yet: what this
// refuses, check_feed_statement refuses too, so that an offer it refuses is never
// downloaded.
Status check_offered_statement(const FeedStatement* statement, const std::wstring& offered_version, FeedKeys keys);

}  // namespace webmoat
