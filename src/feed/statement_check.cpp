#include "feed/statement_check.h"

#include "feed/feed_store.h"

namespace webmoat {
namespace {

std::wstring hex(const std::uint8_t* bytes, std::size_t count) {
  static const wchar_t digits[] = L"0123456789abcdef";
  std::wstring text;
  for (std::size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

Result refuse(std::wstring& reason, std::wstring why) {
  reason = std::move(why);
  return WEBMOAT_ERROR_DATA;
}

// 0 when the signature verifies under one of the keys; otherwise 5 with the answer of
// the last key tried.
Result check_signature(const FeedStatement& statement, FeedKeys keys, std::wstring& reason) {
  if (!statement.is_signed) return refuse(reason, L"unsigned: the statement carries no signature");
  CngFailure failure;
  for (std::size_t i = 0; i < keys.count; ++i) {
    if (verify_signature(keys.keys[i], statement.signed_text(), statement.signature, failure) == WEBMOAT_OK) {
      return WEBMOAT_OK;
    }
  }
  return refuse(reason, L"bad signature or unknown key: the signature verifies under none of the " +
                            std::to_wstring(keys.count) + L" built-in keys (" + failure.text() + L")");
}

}  // namespace

Result check_offered_statement(const FeedStatement* statement, const std::wstring& offered_version, FeedKeys keys,
                               std::wstring& reason) {
  if (!statement) {
    if (keys.count == 0) return WEBMOAT_OK;
    return refuse(reason, L"unsigned: no statement came with the version, and this build takes signed versions only");
  }
  if (keys.count != 0) {
    if (const Result result = check_signature(*statement, keys, reason); result != WEBMOAT_OK) return result;
  }
  if (!same_version(statement->version, offered_version)) {
    return refuse(reason, L"version mismatch: the statement names version \"" + statement->version +
                              L"\", the server offered \"" + offered_version + L"\"");
  }
  return WEBMOAT_OK;
}

Result check_feed_statement(const FeedStatement* statement, const std::wstring& offered_version,
                            const Sha256::Digest& text_digest, FeedKeys keys, std::wstring& reason) {
  if (const Result result = check_offered_statement(statement, offered_version, keys, reason); result != WEBMOAT_OK) {
    return result;
  }
  if (statement && statement->sha256 != text_digest) {
    return refuse(reason, L"digest mismatch: the text read back has SHA-256 " +
                              hex(text_digest.data(), text_digest.size()) + L", the statement names " +
                              hex(statement->sha256.data(), statement->sha256.size()));
  }
  return WEBMOAT_OK;
}

}  // namespace webmoat
