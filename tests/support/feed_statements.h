// Statements of published versions, made in a test: the text, signed or not, and the
// header value that carries it; and the test keys of the build folder (A and B are
// built into webmoat_keyed.dll, C into no client).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "filters/sha256.h"
#include "support/feed_servers.h"
#include "support/p256_signer.h"
#include "support/temp_folder.h"

namespace webmoat::test {

inline std::string base64_of(std::string_view bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 3; ++k) bits = bits << 8 | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0);
    for (std::size_t k = 0; k < 4; ++k) text += k <= n ? alphabet[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  return text;
}

inline std::string sha256_hex(std::string_view text) {
  Sha256::Digest digest{};
  CngFailure failure;
  EXPECT_EQ(sha256_of(text, digest, failure), WEBMOAT_OK);
  return hex(std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The statement of `version` as `text`, signed by `signer` when there is one.
inline std::string statement_of(const std::string& version, std::uint64_t sequence, std::string_view text,
                                P256Signer* signer = nullptr) {
  std::string statement = "webmoat-statement 1\nversion " + version + "\nsequence " + std::to_string(sequence) +
                          "\nsha256 " + sha256_hex(text) + "\n";
  if (signer) {
    const P256Signature signature = signer->sign(statement);
    statement += "signature " +
                 base64_of(std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size())) + "\n";
  }
  return statement;
}

// The "X-QORA-Webmoat-Signature" value that carries `statement`.
inline std::string statement_header(const std::string& statement) { return base64_of(statement); }

// Test key NAME ("a", "b" or "c") of the build folder.
inline std::unique_ptr<P256Signer> test_key(const char* name) {
  std::string hex_text =
      read_file(L"Z:" + env_text(L"WEBMOAT_BINARY_DIR") + L"/test-feed-keys/" + std::wstring(name, name + 1) + L".cng");
  while (!hex_text.empty() && (hex_text.back() == '\n' || hex_text.back() == '\r')) hex_text.pop_back();
  EXPECT_EQ(hex_text.size(), 192u) << "test-feed-keys/" << name << ".cng: configure the build with tests";
  return std::make_unique<P256Signer>(hex_text);
}

}  // namespace webmoat::test
