// The statement of a published version: parse_feed_statement on the header value, and
// check_feed_statement on the parsed statement, the offered version, the digest of the
// text read back and the keys (signatures made in the test by CNG).
#include "feed/feed_statement.h"

#include <gtest/gtest.h>

#include <string>

#include "feed/statement_check.h"
#include "filters/sha256.h"
#include "support/feed_statements.h"
#include "support/p256_signer.h"

namespace webmoat {
namespace {

constexpr char kDigestHex[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // of "abc"

std::wstring wide(std::string_view text) { return std::wstring(text.begin(), text.end()); }
std::string narrow(std::wstring_view text) { return std::string(text.begin(), text.end()); }

std::string four_lines(const std::string& version = "43", const std::string& sequence = "12",
                       const std::string& digest = kDigestHex) {
  return "webmoat-statement 1\nversion " + version + "\nsequence " + sequence + "\nsha256 " + digest + "\n";
}

std::string signature_line(const P256Signature& signature) {
  return "signature " + test::base64_of(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size())) +
         "\n";
}

Status parse(std::string_view statement, FeedStatement& parsed) {
  return parse_feed_statement(wide(test::base64_of(statement)), parsed);
}

TEST(FeedStatement, ParsesTheFieldsOfAnUnsignedAndASignedStatement) {
  test::P256Signer signer;
  const std::string unsigned_text = four_lines("2026-12-25.\xC3\xA9", "9223372036854775807");
  const P256Signature signature = signer.sign(unsigned_text);
  const std::string signed_text = unsigned_text + signature_line(signature);

  FeedStatement parsed;
  ASSERT_EQ(parse(unsigned_text, parsed).code(), WEBMOAT_OK);
  EXPECT_EQ(parsed.version, L"2026-12-25.\u00E9");
  EXPECT_EQ(parsed.sequence, 9223372036854775807ull);
  EXPECT_EQ(parsed.sha256[0], 0xBA);
  EXPECT_EQ(parsed.sha256[31], 0xAD);
  EXPECT_FALSE(parsed.is_signed);
  EXPECT_EQ(parsed.signed_text(), unsigned_text);

  ASSERT_EQ(parse(signed_text, parsed).code(), WEBMOAT_OK);
  EXPECT_TRUE(parsed.is_signed);
  EXPECT_EQ(parsed.signature, signature);
  EXPECT_EQ(parsed.text, signed_text);
  EXPECT_EQ(parsed.signed_text(), unsigned_text);
}

TEST(FeedStatement, RefusesEveryStatementThatIsNotExactlyTheFormat) {
  const std::string good = four_lines();
  const std::string signature = "signature " + test::base64_of(std::string(64, '\x11')) + "\n";
  struct Row {
    const char* name;
    std::string statement;
  };
  const Row rows[] = {
      {"empty", ""},
      {"no last LF", good.substr(0, good.size() - 1)},
      {"CR LF line ends", "webmoat-statement 1\r\nversion 43\r\nsequence 12\r\nsha256 " + std::string(kDigestHex) + "\r\n"},
      {"a CR in the version", four_lines("4\r3")},
      {"other format number", "webmoat-statement 2\n" + good.substr(20)},
      {"a blank before the first line", " " + good},
      {"lines in another order", "webmoat-statement 1\nsequence 12\nversion 43\nsha256 " + std::string(kDigestHex) + "\n"},
      {"three lines", good.substr(0, good.find("sha256"))},
      {"an empty line more", good + "\n"},
      {"empty version", four_lines("")},
      {"a TAB in the version", four_lines("4\t3")},
      {"a DEL in the version", four_lines("4\x7F")},
      {"version not UTF-8", four_lines("4\xC3")},
      {"version in overlong UTF-8", four_lines("\xC0\xAF")},
      {"version with a surrogate", four_lines("\xED\xA0\x80")},
      {"no blank after version", "webmoat-statement 1\nversion\nsequence 12\nsha256 " + std::string(kDigestHex) + "\n"},
      {"sequence 0", four_lines("43", "0")},
      {"sequence with a leading zero", four_lines("43", "012")},
      {"sequence with a sign", four_lines("43", "+12")},
      {"sequence 2^63", four_lines("43", "9223372036854775808")},
      {"sequence of 20 digits", four_lines("43", "18446744073709551617")},
      {"sequence with a blank after", four_lines("43", "12 ")},
      {"sequence in hex", four_lines("43", "0x12")},
      {"digest in upper case", four_lines("43", "12", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")},
      {"digest of 63 digits", four_lines("43", "12", std::string(kDigestHex).substr(1))},
      {"digest of 65 digits", four_lines("43", "12", std::string(kDigestHex) + "0")},
      {"digest with a non-hex digit", four_lines("43", "12", "g" + std::string(kDigestHex).substr(1))},
      {"signature without its LF", good + signature.substr(0, signature.size() - 1)},
      {"signature of 63 bytes", good + "signature " + test::base64_of(std::string(63, '\x11')) + "\n"},
      {"signature of 65 bytes", good + "signature " + test::base64_of(std::string(65, '\x11')) + "\n"},
      {"signature unpadded", good + "signature " + test::base64_of(std::string(64, '\x11')).substr(0, 86) + "\n"},
      {"signature in the URL alphabet", good + "signature " + std::string(86, '_') + "==\n"},
      {"another fifth line", good + "comment signed\n"},
      {"a line after the signature", good + signature + "x\n"},
      {"two signature lines", good + signature + signature},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FeedStatement parsed;
    parsed.sequence = 77;
    const Status parsed_status = parse(row.statement, parsed);
    EXPECT_EQ(parsed_status.code(), WEBMOAT_ERROR_DATA);
    EXPECT_FALSE(parsed_status.reason().empty());
    EXPECT_EQ(parsed.sequence, 77u);  // untouched
  }
}

TEST(FeedStatement, RefusesAHeaderThatIsNotOneRunOfPaddedBase64) {
  const std::string good = test::base64_of(four_lines());
  const std::string longest_statement = four_lines(std::string(3072 - four_lines("").size(), 'v'));
  ASSERT_EQ(test::base64_of(longest_statement).size(), kStatementHeaderLimit);
  struct Row {
    const char* name;
    std::wstring header;
    Result result;
  };
  const Row rows[] = {
      {"good", wide(good), WEBMOAT_OK},
      {"4096 characters", wide(test::base64_of(longest_statement)), WEBMOAT_OK},
      {"4100 characters", wide(test::base64_of(longest_statement + "")) + L"AAAA", WEBMOAT_ERROR_DATA},
      {"1 MB", std::wstring(1 << 20, L'A'), WEBMOAT_ERROR_DATA},
      {"empty", L"", WEBMOAT_ERROR_DATA},
      {"a blank before", L" " + wide(good), WEBMOAT_ERROR_DATA},
      {"a line break inside", wide(good.substr(0, 8)) + L"\n" + wide(good.substr(8)), WEBMOAT_ERROR_DATA},
      {"one character short", wide(good.substr(1)), WEBMOAT_ERROR_DATA},
      {"padding in the middle", L"QQ==" + wide(good), WEBMOAT_ERROR_DATA},
      {"a wide character", L"\u00C4" + wide(good.substr(1)), WEBMOAT_ERROR_DATA},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FeedStatement parsed;
    const Status parsed_status = parse_feed_statement(row.header, parsed);
    EXPECT_EQ(parsed_status.code(), row.result) << narrow(parsed_status.reason());
  }
}

TEST(FeedStatement, Base64TakesOnlyTheCanonicalForm) {
  struct Row {
    const char* text;
    Result result;
    std::string bytes;
  };
  const Row rows[] = {
      {"", WEBMOAT_OK, ""},          {"QQ==", WEBMOAT_OK, "A"},        {"QUI=", WEBMOAT_OK, "AB"},
      {"QUJD", WEBMOAT_OK, "ABC"},   {"+/+/", WEBMOAT_OK, "\xFB\xFF\xBF"},
      {"QR==", WEBMOAT_ERROR_DATA, ""},  // padding bits set
      {"QUJ=", WEBMOAT_ERROR_DATA, ""},  {"Q===", WEBMOAT_ERROR_DATA, ""},   {"====", WEBMOAT_ERROR_DATA, ""},
      {"QQ", WEBMOAT_ERROR_DATA, ""},    {"QQ=A", WEBMOAT_ERROR_DATA, ""},   {"-_-_", WEBMOAT_ERROR_DATA, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::string bytes = "untouched";
    EXPECT_EQ(decode_base64(row.text, bytes), row.result);
    EXPECT_EQ(bytes, row.result == WEBMOAT_OK ? row.bytes : "untouched");
  }
}

TEST(StatementCheck, DecidesByVersionDigestAndSignature) {
  test::P256Signer publisher, rotated, stranger;
  const P256PublicKey keys[] = {publisher.point(), rotated.point()};
  const FeedKeys two_keys{keys, 2};
  const FeedKeys no_keys;

  Sha256::Digest text_digest{};
  CngFailure failure;
  ASSERT_EQ(sha256_of("abc", text_digest, failure), WEBMOAT_OK);
  Sha256::Digest other_digest = text_digest;
  other_digest[5] ^= 1;

  auto statement = [](const std::string& text) {
    FeedStatement parsed;
    const Status parsed_status = parse(text, parsed);
    EXPECT_EQ(parsed_status.code(), WEBMOAT_OK) << narrow(parsed_status.reason());
    return parsed;
  };
  const std::string lines = four_lines("V43");
  const FeedStatement unsigned_statement = statement(lines);
  const FeedStatement by_publisher = statement(lines + signature_line(publisher.sign(lines)));
  const FeedStatement by_rotated = statement(lines + signature_line(rotated.sign(lines)));
  const FeedStatement by_stranger = statement(lines + signature_line(stranger.sign(lines)));
  const std::string other_lines = four_lines("V44");
  // The signature of version 44's lines under version 43's: it covers other bytes.
  const FeedStatement moved = statement(lines + signature_line(publisher.sign(other_lines)));

  struct Row {
    const char* name;
    const FeedStatement* statement;
    std::wstring offered;
    const Sha256::Digest& digest;
    FeedKeys keys;
    Result result;
  };
  const Row rows[] = {
      {"no keys, no statement", nullptr, L"V43", text_digest, no_keys, WEBMOAT_OK},
      {"no keys, unsigned", &unsigned_statement, L"V43", text_digest, no_keys, WEBMOAT_OK},
      {"no keys, version in other case", &unsigned_statement, L"v43", text_digest, no_keys, WEBMOAT_OK},
      {"no keys, signed by a stranger", &by_stranger, L"V43", text_digest, no_keys, WEBMOAT_OK},
      {"no keys, other version", &unsigned_statement, L"V44", text_digest, no_keys, WEBMOAT_ERROR_DATA},
      {"no keys, version with more", &unsigned_statement, L"V43.1", text_digest, no_keys, WEBMOAT_ERROR_DATA},
      {"no keys, other text", &unsigned_statement, L"V43", other_digest, no_keys, WEBMOAT_ERROR_DATA},
      {"keys, signed by the first", &by_publisher, L"V43", text_digest, two_keys, WEBMOAT_OK},
      {"keys, signed by the second", &by_rotated, L"V43", text_digest, two_keys, WEBMOAT_OK},
      {"keys, no statement", nullptr, L"V43", text_digest, two_keys, WEBMOAT_ERROR_DATA},
      {"keys, unsigned", &unsigned_statement, L"V43", text_digest, two_keys, WEBMOAT_ERROR_DATA},
      {"keys, signed by a stranger", &by_stranger, L"V43", text_digest, two_keys, WEBMOAT_ERROR_DATA},
      {"keys, signature of other lines", &moved, L"V43", text_digest, two_keys, WEBMOAT_ERROR_DATA},
      {"keys, signed, other version", &by_publisher, L"V44", text_digest, two_keys, WEBMOAT_ERROR_DATA},
      {"keys, signed, other text", &by_publisher, L"V43", other_digest, two_keys, WEBMOAT_ERROR_DATA},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Status checked = check_feed_statement(row.statement, row.offered, row.digest, row.keys);
    EXPECT_EQ(checked.code(), row.result);
    EXPECT_EQ(checked.reason().empty(), row.result == WEBMOAT_OK) << narrow(checked.reason());
  }

  Status checked = check_feed_statement(&by_stranger, L"V43", text_digest, two_keys);
  ASSERT_EQ(checked.code(), WEBMOAT_ERROR_DATA);
  EXPECT_EQ(checked.reason(),
            L"bad signature or unknown key: the signature verifies under none of the 2 built-in keys "
            L"(BCryptVerifySignature NTSTATUS 0xC000A000)");
  checked = check_feed_statement(&unsigned_statement, L"V43", other_digest, no_keys);
  ASSERT_EQ(checked.code(), WEBMOAT_ERROR_DATA);
  EXPECT_NE(checked.reason().find(L"the statement names ba7816bf"), std::wstring::npos);
}

TEST(StatementCheck, ABuildWithoutTheSettingHasNoKeys) { EXPECT_EQ(built_in_feed_keys().count, 0u); }

}  // namespace
}  // namespace webmoat
