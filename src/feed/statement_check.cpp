#include "feed/statement_check.h"

#include "core/text.h"
#include "feed/feed_store.h"

namespace webmoat {
namespace {

Status refuse(std::wstring_view why) { return Status(WEBMOAT_ERROR_DATA, why); }

// The key among `keys` that the statement's signature verifies under; null when it is
// unsigned or verifies under none (`failure` then holds the last key's answer).
const P256PublicKey* verifying_key(const FeedStatement& statement, FeedKeys keys, CngFailure& failure) {
  if (!statement.is_signed) return nullptr;
  for (std::size_t i = 0; i < keys.count; ++i) {
    if (verify_signature(keys.keys[i], statement.signed_text(), statement.signature, failure) == WEBMOAT_OK) {
      return &keys.keys[i];
    }
  }
  return nullptr;
}

// 0 when the signature verifies under one of the keys; otherwise 5 with the answer of
// the last key tried.
Status check_signature(const FeedStatement& statement, FeedKeys keys) {
  if (!statement.is_signed) return refuse(L"unsigned: the statement carries no signature");
  CngFailure failure;
  if (verifying_key(statement, keys, failure)) return Status::ok();
  return refuse(L"bad signature or unknown key: the signature verifies under none of the " +
                std::to_wstring(keys.count) + L" built-in keys (" + failure.text() + L")");
}

}  // namespace

std::wstring key_name(const P256PublicKey& key) { return lower_hex(key.data(), key.size() / 2); }

std::wstring signing_key_name(const FeedStatement& statement, FeedKeys keys) {
  CngFailure failure;
  const P256PublicKey* key = verifying_key(statement, keys, failure);
  return key ? key_name(*key) : std::wstring();
}

bool names_one_of(const std::wstring& name, FeedKeys keys) {
  for (std::size_t i = 0; i < keys.count; ++i) {
    if (key_name(keys.keys[i]) == name) return true;
  }
  return false;
}

Status check_offered_statement(const FeedStatement* statement, const std::wstring& offered_version, FeedKeys keys) {
  if (!statement) {
    if (keys.count == 0) return Status::ok();
    return refuse(L"unsigned: no statement came with the version, and this build takes signed versions only");
  }
  if (keys.count != 0) {
    if (Status signature = check_signature(*statement, keys); !signature) return signature;
  }
  if (!same_version(statement->version, offered_version)) {
    return refuse(L"version mismatch: the statement names version \"" + statement->version +
                  L"\", the server offered \"" + offered_version + L"\"");
  }
  return Status::ok();
}

Status check_feed_statement(const FeedStatement* statement, const std::wstring& offered_version,
                            const Sha256::Digest& text_digest, FeedKeys keys) {
  if (Status offered = check_offered_statement(statement, offered_version, keys); !offered) return offered;
  if (statement && statement->sha256 != text_digest) {
    return refuse(L"digest mismatch: the text read back has SHA-256 " +
                  lower_hex(text_digest.data(), text_digest.size()) + L", the statement names " +
                  lower_hex(statement->sha256.data(), statement->sha256.size()));
  }
  return Status::ok();
}

}  // namespace webmoat
