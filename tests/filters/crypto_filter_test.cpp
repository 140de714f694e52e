// Encrypt, Decrypt, MD5Filter and the crypto context under the real CryptoAPI.
#include "filters/crypto_filter.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

#include "filter_test_support.h"
#include "filters/crypto_context.h"
#include "filters/md5_filter.h"
#include "webmoat_build_settings.h"

namespace webmoat {
namespace {

using test::random_bytes;

std::string hex(const unsigned char* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

TEST(CryptoFilter, EncryptPadsEveryLengthAndDecryptGivesItBack) {
  struct Row {
    std::size_t plain;
    std::size_t cipher;
  };
  const Row rows[] = {{0, 16},       {1, 16},       {15, 16},      {16, 32},          {4095, 4096},
                      {4096, 4112},  {4097, 4112},  {8192, 8208},  {300001, 300016}, {3000001, 3000016}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.plain);
    const std::string plain = random_bytes(row.plain, static_cast<std::uint32_t>(row.plain));
    ViewSource input(plain);
    Encrypt encrypt(nullptr, &input);
    Decrypt decrypt(&encrypt, nullptr);
    ASSERT_EQ(decrypt.run(), WEBMOAT_OK);
    EXPECT_EQ(encrypt.output().size(), row.cipher);
    EXPECT_TRUE(decrypt.output().contiguous());  // the work buffer became the output
    EXPECT_EQ(decrypt.output().view(), plain);
  }
}

// A text encrypted part by part gives Encrypt's bytes for the whole text, wherever the
// parts end: inside a block, at a block's end, in empty parts, in a last part that is
// empty or holds only the tail of a block.
TEST(CryptoFilter, EncryptInPartsEqualsEncryptOfTheWhole) {
  const std::string plain = random_bytes(70001, 3);
  const struct {
    const char* name;
    std::vector<std::size_t> parts;  // lengths; the rest of the text is the last part
  } rows[] = {
      {"one last part", {}},
      {"whole blocks, an empty last part", {16, 32, 69952}},
      {"parts ending inside blocks", {1, 15, 17, 4095, 33333}},
      {"empty parts among them", {0, 7, 0, 9, 0}},
      {"a last part of one byte", {70000}},
      {"a text without bytes", {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = row.parts == std::vector<std::size_t>{0} ? std::string() : plain;
    ViewSource input(text);
    Encrypt whole(nullptr, &input);
    ASSERT_EQ(whole.run(), WEBMOAT_OK);
    EncryptInParts encrypt;
    std::string joined;
    std::size_t at = 0;
    for (const std::size_t length : row.parts) {
      std::string part = text.substr(at, length);
      at += part.size();
      ASSERT_TRUE(encrypt.add(part, false));
      EXPECT_EQ(part.size() % 16, 0u);
      joined += part;
    }
    std::string last = text.substr(at);
    ASSERT_TRUE(encrypt.add(last, true));
    joined += last;
    EXPECT_TRUE(joined == whole.output().view());
    // Nothing comes after the last part.
    std::string late = "x";
    EXPECT_FALSE(encrypt.add(late, false));
    EXPECT_TRUE(late.empty());
    EXPECT_EQ(encrypt.failure().text(), L"Encrypt: a part after the last");
  }
}

// A large ciphertext is decrypted in chunks on several threads: the result must be the
// one call's, also where damage sits at or next to a chunk's edge (CBC spoils the
// damaged block and the one behind it, and nothing else).
TEST(CryptoFilter, ChunkedDecryptionEqualsOneCall) {
  const std::string plain = random_bytes(3000000, 7);
  ViewSource input(plain);
  Encrypt encrypt(nullptr, &input);
  ASSERT_EQ(encrypt.run(), WEBMOAT_OK);
  std::string cipher(encrypt.output().view());
  const std::size_t blocks = cipher.size() / 16;
  for (std::size_t chunks = 2; chunks <= 4; ++chunks) {
    for (std::size_t i = 1; i < chunks; ++i) {
      const std::size_t edge = blocks * i / chunks * 16;
      cipher[edge - 1] ^= 0x5A;
      cipher[edge + 3] ^= 0x21;
    }
  }
  cipher[100] ^= 1;

  CryptoContext context;
  ASSERT_TRUE(context.acquire());
  ASSERT_TRUE(context.import_key());
  ASSERT_TRUE(context.set_iv());
  std::string expected = cipher;
  DWORD length = static_cast<DWORD>(expected.size());
  ASSERT_TRUE(CryptDecrypt(context.key(), 0, TRUE, 0, reinterpret_cast<BYTE*>(&expected[0]), &length));
  expected.resize(length);

  ViewSource damaged(cipher);
  Decrypt decrypt(nullptr, &damaged);
  ASSERT_EQ(decrypt.run(), WEBMOAT_OK);
  EXPECT_TRUE(decrypt.output().view() == expected);
}

TEST(CryptoFilter, DecryptRefusesLengthsThatAreNotWholeBlocks) {
  for (const std::size_t length : {0u, 15u, 17u, 4097u}) {
    SCOPED_TRACE(length);
    const std::string cipher = random_bytes(length);
    ViewSource input(cipher);
    Decrypt decrypt(nullptr, &input);
    EXPECT_EQ(decrypt.run(), WEBMOAT_ERROR_DATA);
    EXPECT_EQ(decrypt.output().size(), 0u);
    EXPECT_EQ(decrypt.failure().text(), length == 0 ? L"Decrypt: empty input" : L"Decrypt: length not a multiple of 16");
  }
}

TEST(CryptoFilter, SameVectorMakesSameFirstBlock) {
  const std::string a = std::string(16, 'k') + "one ending";
  const std::string b = std::string(16, 'k') + "another, longer ending";
  ViewSource input_a(a);
  ViewSource input_b(b);
  Encrypt encrypt_a(nullptr, &input_a);
  Encrypt encrypt_b(nullptr, &input_b);
  ASSERT_EQ(encrypt_a.run(), WEBMOAT_OK);
  ASSERT_EQ(encrypt_b.run(), WEBMOAT_OK);
  EXPECT_EQ(encrypt_a.output().view().substr(0, 16), encrypt_b.output().view().substr(0, 16));
  EXPECT_NE(encrypt_a.output().view().substr(16, 16), encrypt_b.output().view().substr(16, 16));
}

// Ciphertext under another key with the feed vector.
std::string encrypt_with_other_key(const std::string& plain) {
  unsigned char other_key[CryptoContext::kKeySize];
  for (std::size_t i = 0; i < sizeof other_key; ++i) other_key[i] = build::kFeedKey[i] ^ 0xA5;
  CryptoContext context;
  EXPECT_TRUE(context.acquire());
  EXPECT_TRUE(context.import_key(other_key));
  EXPECT_TRUE(context.set_iv());
  std::string buffer = plain + std::string(16, '\0');
  DWORD length = static_cast<DWORD>(plain.size());
  EXPECT_TRUE(CryptEncrypt(context.key(), 0, TRUE, 0, reinterpret_cast<BYTE*>(&buffer[0]), &length,
                           static_cast<DWORD>(buffer.size())));
  buffer.resize(length);
  return buffer;
}

// The last byte of the feed key's raw decryption (no padding removed).
unsigned char raw_last_byte(std::string cipher) {
  CryptoContext context;
  EXPECT_TRUE(context.acquire());
  EXPECT_TRUE(context.import_key());
  EXPECT_TRUE(context.set_iv());
  DWORD length = static_cast<DWORD>(cipher.size());
  EXPECT_TRUE(CryptDecrypt(context.key(), 0, FALSE, 0, reinterpret_cast<BYTE*>(&cipher[0]), &length));
  return static_cast<unsigned char>(cipher[cipher.size() - 1]);
}

TEST(CryptoFilter, DecryptFailsUnderAnotherKey) {
  // Under a wrong key the padding check is what fails; take a message whose wrong
  // decryption ends in a byte that no padding can end in, so the test cannot be lucky.
  for (int variant = 0; variant < 32; ++variant) {
    const std::string cipher = encrypt_with_other_key("feed text, variant " + std::to_string(variant));
    const unsigned char last = raw_last_byte(cipher);
    if (last >= 1 && last <= 16) continue;
    ViewSource input(cipher);
    Decrypt decrypt(nullptr, &input);
    EXPECT_EQ(decrypt.run(), WEBMOAT_ERROR_DATA);
    EXPECT_EQ(decrypt.output().size(), 0u);
    EXPECT_EQ(decrypt.failure().text(), L"Decrypt: CryptDecrypt error 0x80090005");  // NTE_BAD_DATA
    return;
  }
  FAIL() << "no variant without a plausible padding byte";
}

TEST(CryptoFilter, ReadErrorFailsWithoutOutput) {
  test::BrokenSource broken(5000);
  Encrypt encrypt(nullptr, &broken);
  EXPECT_EQ(encrypt.run(), WEBMOAT_ERROR_DATA);
  EXPECT_EQ(encrypt.output().size(), 0u);
  EXPECT_EQ(encrypt.failure().text(), L"Encrypt: read error");
}

TEST(CryptoContext, StepsNeedTheirPredecessorsAndReleaseEmptiesAll) {
  CryptoContext context;
  EXPECT_FALSE(context.import_key());  // no provider
  EXPECT_EQ(context.failure().text(), L"no provider");
  EXPECT_FALSE(context.set_iv());      // no key
  EXPECT_EQ(context.failure().text(), L"no provider");  // the first failure stays
  ASSERT_TRUE(context.acquire());
  EXPECT_NE(context.provider(), 0u);
  EXPECT_FALSE(context.set_iv());
  ASSERT_TRUE(context.import_key());
  EXPECT_FALSE(context.key_ready());
  ASSERT_TRUE(context.set_iv());
  EXPECT_TRUE(context.key_ready());
  ASSERT_TRUE(context.create_hash(CALG_MD5));  // replaces the key
  EXPECT_EQ(context.key(), 0u);
  EXPECT_NE(context.hash(), 0u);
  context.release();
  EXPECT_EQ(context.provider(), 0u);
  EXPECT_EQ(context.hash(), 0u);
  EXPECT_FALSE(context.key_ready());
}

TEST(MD5Filter, PassesBytesUnchangedAndOffersTheDigest) {
  struct Row {
    const char* name;
    std::string input;
    const char* digest;  // null: compared between the two stages only
  };
  const Row rows[] = {
      {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"4097 bytes", random_bytes(4097, 7), nullptr},
      {"several pieces", random_bytes(3 * 1024 * 1024 + 5, 8), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ViewSource input(row.input);
    MD5Filter head(nullptr, &input);  // reads and copies: its input is not in memory of ours
    MD5Filter second(&head, nullptr);  // shares the head's output instead of copying it
    ASSERT_EQ(second.run(), WEBMOAT_OK);
    ASSERT_TRUE(head.digest() && second.digest());
    EXPECT_EQ(*head.digest(), *second.digest());
    if (row.digest) {
      EXPECT_EQ(hex(second.digest()->data(), 16), row.digest);
    }
    EXPECT_EQ(test::drain(second.output()), row.input);
    if (!row.input.empty()) {
      ASSERT_TRUE(head.output().join() && second.output().join());
      EXPECT_EQ(second.output().view().data(), head.output().view().data());
    }
  }
}

TEST(MD5Filter, ReadErrorFails) {
  test::BrokenSource broken(10000);
  MD5Filter md5(nullptr, &broken);
  EXPECT_EQ(md5.run(), WEBMOAT_ERROR_DATA);
  EXPECT_FALSE(md5.digest());
}

}  // namespace
}  // namespace webmoat
