// FeedStatement: the statement that a publisher makes about one published version, sent
// base64-encoded in the "X-QORA-Webmoat-Signature" header of the 302 answer that offers
// the version, and stored as that version's signature value. parse_feed_statement turns
// the header value into one, refusing anything that is not exactly the format below.
//
// The statement is UTF-8 text, every line ending in LF (no CR), these lines in order:
//
//     webmoat-statement 1
//     version <the version text as published>
//     sequence <decimal, 1 .. 9223372036854775807, no sign, no leading zeros>
//     sha256 <64 lowercase hex digits: SHA-256 of the version's decoded database text>
//     signature <base64, padded: the 64-byte raw r||s ECDSA P-256 signature>
//
// The last line is there only when the statement is signed; the signature covers the
// exact bytes of the four lines before it, their LFs included. Portable: no platform
// header, so the parser is fuzzed and sanitised natively.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/status.h"

namespace webmoat {

// The response header of a 302 answer that carries the offered version's statement.
inline constexpr wchar_t kStatementHeader[] = L"X-QORA-Webmoat-Signature";
// Longest header value accepted, in characters.
inline constexpr std::size_t kStatementHeaderLimit = 4096;

struct FeedStatement {
  std::string text;                        // the decoded statement, all its lines
  std::size_t signed_length = 0;           // bytes of text that the signature covers: the first four lines
  std::wstring version;                    // the version line's text, from UTF-8
  std::uint64_t sequence = 0;              // 1 .. 2^63 - 1
  std::array<std::uint8_t, 32> sha256{};   // the digest of the version's database text
  bool is_signed = false;                  // a signature line was present
  std::array<std::uint8_t, 64> signature{};  // r||s, when is_signed

  std::string_view signed_text() const { return std::string_view(text).substr(0, signed_length); }
};

// 0, or 5 with the first fault found as its reason (a short text for the log); the
// statement is changed only on 0. `header` is the header value as it came.
Status parse_feed_statement(std::wstring_view header, FeedStatement& statement);

// Standard base64 with padding, as one run of characters: 0, or 5 for any other
// character, a length that is not a multiple of four, padding that is not at the end,
// or padding bits that are not zero (each byte text has exactly one encoding).
Result decode_base64(std::string_view text, std::string& bytes);

}  // namespace webmoat
