// Sha256 and verify_signature under the real CNG of the test prefix. The signatures are
// made in the test by CNG itself from a fresh key; filters_crosscheck checks both against
// openssl.
#include "filters/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "filter_test_support.h"
#include "filters/sha256.h"
#include "support/p256_signer.h"

namespace webmoat {
namespace {

std::string hex(const std::uint8_t* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    // High half first: the byte 0x5A becomes "5a".
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Cuts each wide character down to one char, so it suits ASCII text such as call names and status
// codes.
std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used in
// a function that returns a string. After a failure the caller therefore still gets 64 hex digits
// to compare.
std::string digest_of(std::string_view bytes) {
  Sha256::Digest digest{};
  CngFailure failure;
  EXPECT_EQ(sha256_of(bytes, digest, failure), WEBMOAT_OK) << narrow(failure.text());
  return hex(digest.data(), digest.size());
}

TEST(Sha256, KnownDigests) {
  struct Row {
    const char* name;
    std::string input;
    const char* digest;
  };
  // The third input is 56 bytes long: with the padding byte and the 8-byte length it needs 65
  // bytes, one more than a block holds, so the padding spills into a second block.
  const Row rows[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(digest_of(row.input), row.digest);
  }
}

// Pieces of any size, the empty one included, give the digest of the whole; a Sha256
// begins anew after finish.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  const std::string text = test::random_bytes(300001, 5);
  const std::string whole = digest_of(text);
  Sha256 hash;
  // The sizes sit just below, at and just above the 64-byte block of SHA-256, and the last one
  // passes the text in one call. Since 300001 is 4687 * 64 + 33, pieces of 64 bytes end with one
  // of 33, which substr clips to the end of the text.
  for (const std::size_t piece : {1u, 63u, 64u, 65u, 4096u, 300001u}) {
    SCOPED_TRACE(piece);
    ASSERT_EQ(hash.start(), WEBMOAT_OK);
    // A default string_view has a null data pointer as well as length zero, so add must accept
    // both.
    ASSERT_EQ(hash.add(std::string_view()), WEBMOAT_OK);
    for (std::size_t at = 0; at < text.size(); at += piece) {
      ASSERT_EQ(hash.add(std::string_view(text).substr(at, piece)), WEBMOAT_OK);
    }
    Sha256::Digest digest{};
    ASSERT_EQ(hash.finish(digest), WEBMOAT_OK);
    EXPECT_EQ(hex(digest.data(), digest.size()), whole);
  }
}

TEST(Sha256, UseOutOfOrderFailsWithTheCallNamed) {
  Sha256 hash;
  Sha256::Digest digest{};
  // A marker other than the zero the array starts with, so that a finish that cleared or filled
  // the digest would show.
  digest[0] = 0x5A;
  EXPECT_EQ(hash.add("x"), WEBMOAT_ERROR_DATA);  // never started
  // The status is the one Windows gives for an invalid handle: without start there is no hash
  // object to add to.
  EXPECT_EQ(hash.failure().text(), L"BCryptHashData NTSTATUS 0xC0000008");
  EXPECT_EQ(hash.finish(digest), WEBMOAT_ERROR_DATA);
  EXPECT_EQ(digest[0], 0x5A);                     // untouched on failure
  EXPECT_EQ(hash.start(), WEBMOAT_ERROR_DATA);    // a failed hash stays failed
  EXPECT_EQ(CngFailure().text(), L"");
}

TEST(VerifySignature, AcceptsOnlyTheSignatureOfTheMessageUnderItsKey) {
  // The keys are new on each run, so no signature bytes can be written down here; the rows check
  // how key, message and signature relate.
  test::P256Signer signer, other;
  const std::string message = "webmoat-statement 1\nversion 7\nsequence 7\nsha256 " + std::string(64, 'a') + "\n";
  const P256PublicKey key = signer.point();
  const P256Signature signature = signer.sign(message);

  // A signature is r followed by s, 32 bytes each, so index 3 falls in r and index 60 in s. The
  // public key is laid out the same way, X and then Y, which puts index 63 in the last byte of Y.
  P256Signature flipped_r = signature, flipped_s = signature;
  flipped_r[3] ^= 0x01;
  flipped_s[60] ^= 0x80;
  std::string changed = message;
  changed[27] ^= 0x01;  // "version 6"
  P256PublicKey off_curve = key;
  off_curve[63] ^= 0x01;  // Y no longer fits X
  const P256Signature zero{};

  struct Row {
    const char* name;
    P256PublicKey key;
    std::string message;
    P256Signature signature;
    Result result;
    // The call that failure must name, empty on success. Null skips the comparison: for a bad
    // point the row requires the refusal but not which call made it.
    const wchar_t* call;
  };
  const Row rows[] = {
      {"genuine", key, message, signature, WEBMOAT_OK, L""},
      {"one bit of r", key, message, flipped_r, WEBMOAT_ERROR_DATA, L"BCryptVerifySignature"},
      {"one bit of s", key, message, flipped_s, WEBMOAT_ERROR_DATA, L"BCryptVerifySignature"},
      {"one bit of the message", key, changed, signature, WEBMOAT_ERROR_DATA, L"BCryptVerifySignature"},
      {"a line end more", key, message + "\n", signature, WEBMOAT_ERROR_DATA, L"BCryptVerifySignature"},
      {"another key", other.point(), message, signature, WEBMOAT_ERROR_DATA, L"BCryptVerifySignature"},
      {"signed by the other key", key, message, other.sign(message), WEBMOAT_ERROR_DATA, L"BCryptVerifySignature"},
      {"r and s zero", key, message, zero, WEBMOAT_ERROR_DATA, L"BCryptVerifySignature"},
      {"a point off the curve", off_curve, message, signature, WEBMOAT_ERROR_DATA, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CngFailure failure;
    EXPECT_EQ(verify_signature(row.key, row.message, row.signature, failure), row.result);
    if (row.call) {
      EXPECT_EQ(std::wstring(failure.call), row.call);
    }
    // Every refusal must carry a status, whichever call it came from.
    if (row.result != WEBMOAT_OK) {
      EXPECT_NE(failure.status, 0);
    } else {
      EXPECT_EQ(failure.text(), L"");
    }
  }
  // The rows accept any nonzero status. This pins the exact one for a well-formed signature that
  // does not match, so that a mismatch can be told from a call that failed for another reason.
  CngFailure failure;
  ASSERT_EQ(verify_signature(key, changed, signature, failure), WEBMOAT_ERROR_DATA);
  EXPECT_EQ(failure.status, kStatusInvalidSignature);
}

}  // namespace
}  // namespace webmoat
