// libFuzzer target: the statement of a published version, as parse_feed_statement takes
// it from the header. The input is the statement text; the target hands it on base64
// encoded (as a server would) and also as the raw header value. A statement that parses
// must write back to exactly its text from its fields, and its signed part must be its
// first four lines; a raw header must never parse unless it is canonical base64 of a
// statement that also parses. Built natively with AddressSanitizer by scripts/fuzz.sh
// from the same file as the DLL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "feed/feed_statement.h"

namespace {

using webmoat::FeedStatement;

std::string base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 3; ++k) bits = bits << 8 | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0);
    for (std::size_t k = 0; k < 4; ++k) text += k <= n ? alphabet[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  return text;
}

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string utf8(const std::wstring& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = static_cast<std::uint16_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint16_t>(text[++i]) - 0xDC00);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6), out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12), out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18), out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F)), out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string hex(const std::uint8_t* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += digits[bytes[i] >> 4], text += digits[bytes[i] & 15];
  return text;
}

std::string written_back(const FeedStatement& statement) {
  std::string text = "webmoat-statement 1\nversion " + utf8(statement.version) + "\nsequence " +
                     std::to_string(statement.sequence) + "\nsha256 " +
                     hex(statement.sha256.data(), statement.sha256.size()) + "\n";
  if (statement.is_signed) {
    const std::string raw(statement.signature.begin(), statement.signature.end());
    text += "signature " + base64(raw) + "\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  FeedStatement statement;
  const std::wstring header = wide(base64(input));
  const webmoat::Status parsed = webmoat::parse_feed_statement(header, statement);
  if (parsed) {
    if (header.size() > webmoat::kStatementHeaderLimit || statement.text != input) std::abort();
    if (written_back(statement) != input) std::abort();
    if (statement.sequence == 0 || statement.sequence > 9223372036854775807ull) std::abort();
    const std::size_t fourth = input.find("\nsha256 ");
    if (fourth == std::string::npos || statement.signed_length != fourth + 8 + 64 + 1) std::abort();
  } else if (parsed.reason().empty() || parsed.code() != webmoat::WEBMOAT_ERROR_DATA) {
    std::abort();
  }

  FeedStatement raw;
  if (webmoat::parse_feed_statement(wide(input), raw)) {
    std::string decoded;
    if (webmoat::decode_base64(input, decoded) != webmoat::WEBMOAT_OK || base64(decoded) != input) std::abort();
    if (raw.text != decoded) std::abort();
  }
  return 0;
}
